/*
 * Checks that JSON written in pieces to a sink equals, byte for byte, the text that
 * dump_ascii_indented builds in one go, which serves as the reference. Whole values go through
 * stream_ascii_indented, while JsonAsciiStream is also driven by hand with keys, values and
 * brackets. The rest covers the size of the pieces, deep nesting, calls in the wrong order and
 * errors thrown by the sink.
 */
#include "platform/json_stream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"

namespace zp = ztr_vellum::platform;
using zp::Json;

namespace {

struct Collected {
  std::string text;
  // Sizes of the pieces in order of arrival; the text alone would not show how it was cut.
  std::vector<std::size_t> pieces;
};

Collected streamed(const Json& value, std::string_view line_break = "\n") {
  Collected c;
  zp::stream_ascii_indented(
      value,
      [&c](std::string_view piece) {
        c.text.append(piece);
        c.pieces.push_back(piece.size());
      },
      line_break);
  return c;
}

// Values that exercise every branch of the ASCII writer.
std::vector<Json> sample_values() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Json> values = {
      nullptr, true, false, 0, -7, std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(), 2.0, -0.0, 1e-05, 1e16, 0.1, 123456.789,
      5e-324, inf, -inf, std::nan(""), "", "plain", "\"quoted\" \\ / \b\f\n\r\t\x01\x1f\x7f",
      "中文 ideographic\u3000space", "\xF0\x9F\x98\x80 outside the basic plane",
      "\xED\xA0\x80 encoded surrogate, \xFF stray byte", Json::array(), Json::object()};
  Json nested = Json::object();
  nested["groups"] = Json::array();
  for (int i = 0; i < 3; ++i) {
    Json g = Json::object();
    g["group_id"] = "G" + std::to_string(i);
    g["empty_list"] = Json::array();
    g["empty_map"] = Json::object();
    g["point"] = Json::array({1.5, -2.0, i});
    g["paragraphs"] = Json::array({Json{{"para_id", "说明"}, {"handles", Json::array({"A1", "A1"})}}});
    // A key outside ASCII makes the writer escape keys as well as values.
    g["\xE4\xB8\xAD key"] = Json::array({Json::array({Json::array()}), Json::object({{"k", nullptr}})});
    nested["groups"].push_back(g);
  }
  values.push_back(nested);
  // The same object one level deeper, so its indentation must shift with its position.
  values.push_back(Json::array({nested, Json::array({1, 2}), "x"}));
  // Integers beyond 64 bits keep their digits in the streamed form too.
  values.push_back(zp::parse_json(R"({"task_id": 123456789012345678901234567890, "n": [-18446744073709551617]})"));
  return values;
}

TEST(JsonAsciiStream, SameBytesAsTheAsciiWriter) {
  for (const Json& value : sample_values()) {
    const std::string expected = zp::dump_ascii_indented(value);
    EXPECT_EQ(streamed(value).text, expected) << expected;
    std::string crlf;
    // Replacing each newline is enough, because a newline inside a string is written as an escape;
    // a raw one in the output can only be a layout break.
    for (char c : expected) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(streamed(value, "\r\n").text, crlf);
  }
  const Json doc = sample_values().back();
  // Streaming with kLineEnding must agree with converting the finished text by to_platform_text.
  EXPECT_EQ(streamed(doc, zp::kLineEnding).text, zp::to_platform_text(zp::dump_ascii_indented(doc)));
}

TEST(JsonAsciiStream, BuiltPieceByPieceEqualsTheWholeValue) {
  // A document whose big array is produced element by element, mixed with whole values.
  Json head = Json::object();
  head["task_type"] = "result";
  head["ok"] = true;
  head["empty"] = Json::array();
  // whole grows in step with the stream, in the same key order, and is dumped at the end for
  // comparison.
  Json whole = head;
  whole["groups"] = Json::array();

  std::string text;
  zp::JsonAsciiStream built([&text](std::string_view p) { text.append(p); });
  built.begin_object();
  for (const auto& [k, v] : head.items()) {
    built.key(k);
    built.value(v);
  }
  built.key("groups");
  built.begin_array();
  for (int i = 0; i < 2000; ++i) {
    Json element = {{"id", i}, {"text", "第" + std::to_string(i) + "号"}, {"list", Json::array()}};
    built.value(element);
    whole["groups"].push_back(element);
  }
  built.end_array();
  built.key("texts");
  built.begin_array();
  for (const char* t : {"", "\xE4\xB8\xAD\"\n", "\xF0\x9F\x98\x80"}) built.text(t);
  built.end_array();
  whole["texts"] = Json::array({"", "\xE4\xB8\xAD\"\n", "\xF0\x9F\x98\x80"});
  built.key("none");
  // Opened and closed with nothing between, the array must come out as "[]", like an empty Json
  // array.
  built.begin_array();
  built.end_array();
  whole["none"] = Json::array();
  built.key("map");
  built.begin_object();
  built.key("inner");
  built.value(1.0);
  built.end_object();
  whole["map"] = {{"inner", 1.0}};
  built.end_object();
  // Comes after the outermost end_object, since flush raises while a container is open, and before
  // the comparison, so that the sink has all the text.
  built.flush();
  EXPECT_EQ(text, zp::dump_ascii_indented(whole));
}

TEST(JsonAsciiStream, LargeDocumentsArriveInBoundedPieces) {
  Json big = Json::array();
  for (int i = 0; i < 20000; ++i) big.push_back({{"k", "值" + std::to_string(i)}});
  const Collected c = streamed(big);
  EXPECT_EQ(c.text, zp::dump_ascii_indented(big));
  ASSERT_GE(c.pieces.size(), c.text.size() / zp::JsonAsciiStream::kPieceBytes);
  // Ensures that the document was really split; a single piece would make the size check below say
  // little.
  ASSERT_GT(c.pieces.size(), 1u);
  // kPieceBytes is not a hard cut: a piece may exceed it by up to 1024 bytes.
  for (std::size_t n : c.pieces) EXPECT_LE(n, zp::JsonAsciiStream::kPieceBytes + 1024);
}

TEST(JsonAsciiStream, DeepNesting) {
  // Every level indents its line, so the text grows with the square of the depth.
  const std::size_t depth = 4000;
  // Built in memory: deeper than the reader takes.
  Json deep = {{"k", 1}};
  for (std::size_t i = 0; i < depth; ++i) {
    Json outer = Json::array();
    // Moved, not copied, so that each wrap does not duplicate the whole tree built so far.
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(streamed(deep).text, zp::dump_ascii_indented(deep));
}

TEST(JsonAsciiStream, MisuseIsATypeError) {
  auto sink = [](std::string_view) {};
  {
    zp::JsonAsciiStream s(sink);
    s.begin_object();
    EXPECT_THROW(s.value(1), zp::TypeError);  // no key
    // The open container is an object, so the closing call does not match. The stream still
    // reports misuse after the earlier exception.
    EXPECT_THROW(s.end_array(), zp::TypeError);
    EXPECT_THROW(s.flush(), zp::TypeError);  // still open
  }
  {
    zp::JsonAsciiStream s(sink);
    // Nothing is open here, and a key belongs only inside an object.
    EXPECT_THROW(s.key("k"), zp::TypeError);
  }
  std::string out;
  // The scalar writer refuses containers, even one with a single element.
  EXPECT_THROW(zp::append_json_scalar(out, Json::array({1}), true), zp::TypeError);
}

TEST(JsonAsciiStream, SinkErrorsReachTheCaller) {
  Json big = Json::array();
  for (int i = 0; i < 20000; ++i) big.push_back("0123456789");
  // The sink's exception must pass through the writer with its own type, so that a caller can tell
  // a full disk from a JSON error.
  EXPECT_THROW(zp::stream_ascii_indented(big, [](std::string_view) { throw zp::FileSystemError("full"); }),
               zp::FileSystemError);
}

}  // namespace
