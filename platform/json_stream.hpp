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
  // A string value at the current place, written from the text itself (no JSON value made).
  void text(std::string_view s);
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

// The JSON value that the same calls would stream, built in memory: one description of a
// document (a template over the writer) gives both the value and its streamed text.
class JsonValueBuilder {
 public:
  void value(Json v);
  void text(std::string_view s) { value(Json(std::string(s))); }
  void begin_object() { open(Json::object()); }
  void key(std::string_view name) { key_.assign(name); }
  void end_object() { close(); }
  void begin_array() { open(Json::array()); }
  void end_array() { close(); }
  // The finished value.
  Json take() { return std::move(root_); }

 private:
  struct Open {
    Json container;
    std::string key;  // its key in the enclosing object
  };
  void open(Json container);
  void close();

  Json root_;
  std::string key_;
  std::vector<Open> open_;
};

// dump_ascii_indented of `value`, with `line_break` for its line breaks, into `sink`.
void stream_ascii_indented(const Json& value, const JsonTextSink& sink,
                           std::string_view line_break = "\n");

}  // namespace ztr_vellum::platform
