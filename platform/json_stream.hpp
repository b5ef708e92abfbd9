#pragma once
// The ASCII indented JSON writer (dump_ascii_indented) as a stream: the same bytes, handed to a
// sink piece by piece, so that a large document is never held as one string. A document can be
// written whole from a value, or built up member by member (begin/key/end), whole values and
// generated parts mixed, so that its parts need not exist at the same time.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace ztr_vellum::platform {

// Receives the text of a document in order; its errors propagate to the writer's caller.
using JsonTextSink = std::function<void(std::string_view)>;

class JsonAsciiStream {
 public:
  // Pieces reach the sink once about this many bytes are ready (and at flush()).
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  // `line_break` is written for each line break of the layout: "\n" gives exactly the bytes of
  // dump_ascii_indented, the platform's kLineEnding those of its text-mode file.
  explicit JsonAsciiStream(JsonTextSink sink, std::string_view line_break = "\n");

  // A whole value at the current place: the document itself, the next element of the open
  // array, or the value of the key just written. Nesting of any depth is written without
  // recursion.
  void value(const Json& v);
  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  // Hands what is left to the sink. The document must be complete.
  void flush();

 private:
  struct Level {
    bool object = false;
    std::size_t count = 0;
  };
  void before_value();
  void line_break();
  void open(bool object);
  void close(bool object);
  void maybe_hand_on();

  JsonTextSink sink_;
  std::string line_break_;
  std::string buffer_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// dump_ascii_indented of `value`, with `line_break` for its line breaks, into `sink`.
void stream_ascii_indented(const Json& value, const JsonTextSink& sink,
                           std::string_view line_break = "\n");

}  // namespace ztr_vellum::platform
