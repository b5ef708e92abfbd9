#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace zp = ztr_vellum::platform;
using zp::Json;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

std::string parse_error_of(const std::string& text) {
  try {
    zp::parse_json(text);
  } catch (const zp::InvalidValueError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(ParseJson, StandardValuesKeepDocumentOrder) {
  const Json v = zp::parse_json(" {\"z\": [1, -2, 3.5, true, false, null, \"s\"], \"a\": {}, \"m\": []}\r\n\t");
  ASSERT_TRUE(v.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, _] : v.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(zp::dump_one_line(v), "{\"z\": [1, -2, 3.5, true, false, null, \"s\"], \"a\": {}, \"m\": []}");
}

TEST(ParseJson, NumberKinds) {
  const Json v = zp::parse_json(
      "[0, -0, 9223372036854775807, -9223372036854775808, 9223372036854775808,"
      " 18446744073709551615, 18446744073709551616, -9223372036854775809,"
      " 1" + std::string(400, '0') + ", 1.0, -0.0, 1E2, 1e+2, 2.5e-3, 1e400, -1e400, 1e-400, 5e-324]");
  ASSERT_EQ(v.size(), 18u);
  EXPECT_TRUE(v[0].is_number_integer() && !v[0].is_number_unsigned());
  EXPECT_EQ(v[1].get<std::int64_t>(), 0);
  EXPECT_TRUE(v[1].is_number_integer());
  EXPECT_EQ(v[2].get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(v[3].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(v[4].is_number_unsigned());
  EXPECT_EQ(v[4].get<std::uint64_t>(), 9223372036854775808ULL);
  EXPECT_EQ(v[5].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  // Integers beyond 64 bits stay integers (see WideIntegers below), never doubles.
  for (std::size_t i : {6u, 7u, 8u}) EXPECT_FALSE(v[i].is_number()) << i;
  EXPECT_TRUE(v[9].is_number_float());
  EXPECT_EQ(v[9].get<double>(), 1.0);
  EXPECT_TRUE(std::signbit(v[10].get<double>()));
  EXPECT_EQ(v[11].get<double>(), 100.0);
  EXPECT_EQ(v[12].get<double>(), 100.0);
  EXPECT_EQ(v[13].get<double>(), 2.5e-3);
  // Beyond a double's range (FloatLiterals below).
  EXPECT_EQ(zp::number_as_double(v[14]), kInf);
  EXPECT_EQ(zp::number_as_double(v[15]), -kInf);
  EXPECT_EQ(zp::number_as_double(v[16]), 0.0);
  EXPECT_EQ(v[17].get<double>(), 5e-324);
}

TEST(ParseJson, NonFiniteLiterals) {
  const Json v = zp::parse_json("[NaN, Infinity, -Infinity]");
  EXPECT_TRUE(std::isnan(v[0].get<double>()));
  EXPECT_EQ(v[1].get<double>(), kInf);
  EXPECT_EQ(v[2].get<double>(), -kInf);
  for (const char* text : {"-NaN", "nan", "infinity", "+1", "Infinit"}) {
    EXPECT_NE(parse_error_of(text), "(accepted)") << text;
  }
}

TEST(ParseJson, DuplicateKeyKeepsLastValueAtFirstPosition) {
  EXPECT_EQ(zp::dump_one_line(zp::parse_json(R"({"a":1,"b":3,"a":{"x":2},"c":0,"a":4})")),
            R"({"a": 4, "b": 3, "c": 0})");
  // Large objects take the indexed path: same rule.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"k3\": \"last\", \"k39\": null}";
  const Json v = zp::parse_json(text);
  ASSERT_EQ(v.size(), 40u);
  EXPECT_EQ(v["k3"], "last");
  EXPECT_TRUE(v["k39"].is_null());
  std::vector<std::string> keys;
  for (const auto& [key, _] : v.items()) keys.push_back(key);
  EXPECT_EQ(keys.front(), "k0");
  EXPECT_EQ(keys[3], "k3");
  EXPECT_EQ(keys.back(), "k39");
}

TEST(ParseJson, StringEscapesAndSurrogates) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4E2D")", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"raw \xE4\xB8\xAD \x7f\"", "raw \xE4\xB8\xAD \x7f"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(zp::parse_json(text).get<std::string>(), expected) << text;
}

TEST(ParseJson, InvalidJsonIsTheJsonDecodingError) {
  EXPECT_THROW(zp::parse_json("{"), zp::JsonDecodeError);
  // Still an invalid-value error for whoever catches those.
  EXPECT_THROW(zp::parse_json("[1,]"), zp::InvalidValueError);
}

TEST(ParseJson, ErrorDescriptions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"   ", "Expecting value: line 1 column 4 (char 3)"},
      {"\xEF\xBB\xBF{}", "Unexpected byte-order mark: line 1 column 1 (char 0)"},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{\"a\":1 \"b\":2}", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"a\nb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"\"\\u12G4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"[1] x", "Extra data: line 1 column 5 (char 4)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"[1.]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"1e", "Extra data: line 1 column 2 (char 1)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
      {"{\"a\":\n  [1,\n   x]}", "Expecting value: line 3 column 4 (char 15)"},
      {"\"\xE4\xB8\xAD\xE6\x96\x87\" x", "Extra data: line 1 column 6 (char 5)"},  // positions in characters
      {"[1,\n2,\n\n  ]", "Expecting value: line 4 column 3 (char 10)"},
      {"\x0c[]", "Expecting value: line 1 column 1 (char 0)"},  // form feed is no JSON white space
      {"[]\xC2\xA0", "Extra data: line 1 column 3 (char 2)"},
      {"{\"a\":1}}", "Extra data: line 1 column 8 (char 7)"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error_of(text), message) << text;
}

TEST(ParseJson, InvalidUtf8IsADecodeErrorEvenInsideStrings) {
  for (const std::string& text : {std::string("{\"a\": \"\xFF\"}"), std::string("[1] \xC0\xAF"),
                                 std::string("\"\xED\xA0\x80\"")}) {
    try {
      zp::parse_json(text);
      ADD_FAILURE() << "accepted";
    } catch (const zp::DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find("decode"), std::string::npos);
    }
  }
}

TEST(ParseJson, DeepNestingIsLimitedWithoutExhaustingTheStack) {
  const std::size_t limit = zp::kMaxJsonNesting;
  const std::string ok = std::string(limit, '[') + std::string(limit, ']');
  const Json v = zp::parse_json(ok);
  std::size_t depth = 1;
  for (const Json* p = &v; !p->empty(); p = &(*p)[0]) ++depth;
  EXPECT_EQ(depth, limit);
  // The writers handle what the reader accepts.
  EXPECT_EQ(zp::dump_one_line(v), ok);

  // One level more, in arrays or objects, is invalid JSON that names the limit, at the bracket
  // that opens the level too many.
  const std::string too_deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  EXPECT_EQ(parse_error_of(too_deep), "Nesting deeper than 500 levels: line 1 column 501 (char 500)");
  EXPECT_THROW(zp::parse_json(too_deep), zp::JsonDecodeError);
  std::string objects;
  for (std::size_t i = 0; i <= limit; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_error_of(objects), "Nesting deeper than 500 levels: line 1 column 2501 (char 2500)");
  // As deep as the reader once took (an answer of 20 KB), and a million open brackets: refused
  // quickly, no crash.
  for (const std::size_t n : {std::size_t{9990}, std::size_t{1000000}}) {
    EXPECT_NE(parse_error_of(std::string(n, '[') + std::string(n, ']')).find("Nesting deeper than 500 levels"),
              std::string::npos);
  }
}

TEST(DumpOneLine, LayoutAndEscapes) {
  Json v = Json::object();
  v["a"] = 1;
  v["b"] = Json::array({1, 2});
  v["c"] = Json::object();
  v["d"] = Json::array();
  v["e"] = std::string("\xE4\xB8\xAD\x7f\x01\xE2\x80\xA8/\"\\\b\f\n\r\t");
  v["f"] = Json::array({1.0, 1e16, 1e-5, std::nan(""), kInf, -kInf, nullptr, true, false, -0.0});
  v["g"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(zp::dump_one_line(v),
            "{\"a\": 1, \"b\": [1, 2], \"c\": {}, \"d\": [], "
            "\"e\": \"\xE4\xB8\xAD\x7f\\u0001\xE2\x80\xA8/\\\"\\\\\\b\\f\\n\\r\\t\", "
            "\"f\": [1.0, 1e+16, 1e-05, NaN, Infinity, -Infinity, null, true, false, -0.0], "
            "\"g\": 18446744073709551615}");
  EXPECT_EQ(zp::dump_one_line(Json("x")), "\"x\"");
  EXPECT_EQ(zp::dump_one_line(Json(2.0)), "2.0");
}

TEST(DumpAsciiIndented, ExactLayout) {
  Json v = Json::object();
  v["a"] = "\xE4\xB8\xAD";
  v["b"] = Json::array();
  Json c = Json::object();
  c["x"] = Json::array({1, Json{{"y", Json::object()}}});
  c["z"] = "\xF0\x9F\x98\x80\x7f\x1f\t/";
  v["c"] = c;
  EXPECT_EQ(zp::dump_ascii_indented(v),
            "{\n"
            "  \"a\": \"\\u4e2d\",\n"
            "  \"b\": [],\n"
            "  \"c\": {\n"
            "    \"x\": [\n"
            "      1,\n"
            "      {\n"
            "        \"y\": {}\n"
            "      }\n"
            "    ],\n"
            "    \"z\": \"\\ud83d\\ude00\\u007f\\u001f\\t/\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(zp::dump_ascii_indented(Json{{"k\xC3\xA9", 2.5}}), "{\n  \"k\\u00e9\": 2.5\n}");
  EXPECT_EQ(zp::dump_ascii_indented(Json::object()), "{}");
  EXPECT_EQ(zp::dump_ascii_indented(Json::array({Json::array()})), "[\n  []\n]");
}

TEST(DumpAsciiIndented, EveryByteIsAsciiEvenForBytesThatDoNotDecode) {
  // Unpaired surrogates in generalised UTF-8 keep their unit; other broken bytes become U+FFFD.
  const Json v = Json::array({std::string("\xED\xA0\x80"), std::string("a\xFF" "b")});
  EXPECT_EQ(zp::dump_ascii_indented(v), "[\n  \"\\ud800\",\n  \"a\\ufffdb\"\n]");
}

TEST(DumpIndented, NonAsciiRaw) {
  Json v = Json::object();
  v["stage"] = "\xE7\xBF\xBB\xE8\xAF\x91";
  v["n"] = Json::array({1, 0.5});
  EXPECT_EQ(zp::dump_indented(v),
            "{\n  \"stage\": \"\xE7\xBF\xBB\xE8\xAF\x91\",\n  \"n\": [\n    1,\n    0.5\n  ]\n}");
}

TEST(DumpJsonLine, KeysSortedByCodePointAtEveryLevel) {
  Json inner = Json::object();
  for (const char* key : {"\xC3\xA9", "z", "A", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF"}) inner[key] = 1;
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({inner});
  EXPECT_EQ(zp::dump_json_line(v),
            "{\"a\": [{\"A\": 1, \"z\": 1, \"\xC3\xA9\": 1, \"\xE4\xB8\xAD\": 1, \"\xEF\xBF\xBF\": 1, "
            "\"\xF0\x9F\x98\x80\": 1}], \"b\": 1}");
  // The value itself keeps its insertion order.
  EXPECT_EQ(v.begin().key(), "b");
}

// Integer literals at the 64-bit edges and beyond: every writer gives back the literal's own
// digits, the text form is those digits, and equal values are those with equal digits.
TEST(WideIntegers, DigitsSurviveEveryWriterAndTheTextForm) {
  const std::string d400 = "7" + std::string(398, '0') + "1";
  const std::vector<std::string> literals = {
      "9223372036854775807",  "9223372036854775808",  "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "123456789012345678901234567890", "-123456789012345678901234567890", d400, "-" + d400,
  };
  for (const std::string& literal : literals) {
    const Json v = zp::parse_json(literal);
    EXPECT_EQ(zp::text_form(v), literal);
    EXPECT_EQ(zp::text_rule(v), literal);
    EXPECT_FALSE(zp::is_empty(v)) << literal;
    const Json doc = zp::parse_json("{\"n\": [" + literal + "], \"m\": " + literal + "}");
    EXPECT_EQ(zp::dump_one_line(doc), "{\"n\": [" + literal + "], \"m\": " + literal + "}");
    EXPECT_EQ(zp::dump_json_line(doc), "{\"m\": " + literal + ", \"n\": [" + literal + "]}");
    EXPECT_EQ(zp::dump_indented(doc),
              "{\n  \"n\": [\n    " + literal + "\n  ],\n  \"m\": " + literal + "\n}");
    EXPECT_EQ(zp::dump_ascii_indented(doc), zp::dump_indented(doc));
    EXPECT_EQ(zp::display_form(doc), "{'n': [" + literal + "], 'm': " + literal + "}");
    EXPECT_EQ(zp::parse_json(zp::dump_one_line(doc)), doc) << literal;
  }
}

TEST(WideIntegers, EqualityIsExact) {
  // Two ids that share their first 17 digits are two values (as doubles they were one).
  const Json a = zp::parse_json("123456789012345678901234567890");
  const Json b = zp::parse_json("123456789012345678901234567891");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, zp::parse_json("123456789012345678901234567890"));
  EXPECT_NE(a, zp::parse_json("-123456789012345678901234567890"));
  EXPECT_NE(a, Json(1.2345678901234568e+29));
  EXPECT_NE(zp::parse_json("[18446744073709551616]"), zp::parse_json("[18446744073709551617]"));
}

TEST(WideIntegers, MachineUsesSaturateAndKindsAreTold) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string literal;
    bool wide;
    std::int64_t saturated;
  };
  const Case cases[] = {
      {"9223372036854775807", false, max},  {"9223372036854775808", false, max},
      {"18446744073709551615", false, max}, {"18446744073709551616", true, max},
      {"-9223372036854775808", false, min}, {"-9223372036854775809", true, min},
      {"123456789012345678901234567890", true, max},
      {"-123456789012345678901234567890", true, min},
      {"1" + std::string(399, '0'), true, max},
  };
  for (const Case& c : cases) {
    const Json v = zp::parse_json(c.literal);
    EXPECT_EQ(zp::is_wide_integer(v), c.wide) << c.literal;
    EXPECT_TRUE(zp::is_integer(v)) << c.literal;
    EXPECT_TRUE(zp::is_number(v) && !zp::is_float(v)) << c.literal;
    EXPECT_STREQ(zp::type_name(v), "number");
    EXPECT_EQ(zp::saturated_integer(v), c.saturated) << c.literal;
    EXPECT_EQ(zp::integer_text(v), c.literal);
    // Built from its text, the same value (the same kind too).
    EXPECT_EQ(zp::integer_from_text(c.literal), v) << c.literal;
    std::string written;
    zp::append_json_scalar(written, v, true);
    EXPECT_EQ(written, c.literal);
  }
  for (const Json& other : {Json(1.0), Json("12"), Json(true), Json(nullptr), Json::array()}) {
    EXPECT_FALSE(zp::is_integer(other)) << other.type_name();
    EXPECT_FALSE(zp::saturated_integer(other)) << other.type_name();
    EXPECT_FALSE(zp::is_wide_integer(other));
  }
  // Leading zeros and a negative zero are spellings of the same values.
  EXPECT_EQ(zp::integer_from_text("-000"), Json(0));
  EXPECT_EQ(zp::integer_from_text("00018446744073709551616"), zp::parse_json("18446744073709551616"));
  for (const char* bad : {"", "-", "1.0", "+1", " 1", "1e3", "0x10"}) {
    EXPECT_THROW(zp::integer_from_text(bad), zp::InvalidValueError) << bad;
  }
  // Another binary value is no integer and has no JSON form.
  const Json blob = Json::binary({1, 2, 3});
  EXPECT_FALSE(zp::is_integer(blob));
  EXPECT_THROW(zp::dump_one_line(blob), zp::TypeError);
  EXPECT_THROW(zp::text_form(blob), zp::TypeError);

  // As a double: the nearest one; beyond a double's range an overflow, never infinity.
  EXPECT_EQ(zp::number_as_double(zp::parse_json("123456789012345678901234567890")), 1.2345678901234568e+29);
  EXPECT_EQ(zp::number_as_double(zp::parse_json("-18446744073709551617")), -18446744073709551616.0);
  EXPECT_EQ(zp::number_as_double(Json(7)), 7.0);
  EXPECT_THROW(zp::number_as_double(zp::parse_json("1" + std::string(400, '0'))), std::overflow_error);
  EXPECT_THROW(zp::number_as_double(Json("1")), zp::TypeError);
}

TEST(WideIntegers, FractionsAndExponentsStayDoubles) {
  // Long digit runs after a point or an exponent mark are no integers.
  EXPECT_EQ(zp::parse_json("0.100000000000000000001").get<double>(), 0.1);
  EXPECT_EQ(zp::parse_json("123456789012345678901234567890.0").get<double>(), 1.2345678901234568e+29);
  for (const char* literal : {"1e100000000000000000000", "-1E-100000000000000000000"}) {
    EXPECT_FALSE(zp::is_integer(zp::parse_json(literal))) << literal;
  }
}

// Literals with a fraction or an exponent that no double holds: beyond a double's range (they
// read as an infinity, which has no JSON form) or nonzero below it (they read as zero, another
// number). Every writer gives them back as they stood; where a number is wanted they are the
// double they read as. Every other such literal is a double, written in the shortest text that
// reads back as the same double.
TEST(FloatLiterals, WhatNoDoubleHoldsIsWrittenBackAsRead) {
  const double inf = kInf;
  struct Case {
    std::string literal;
    double value;  // as a number
    bool kept;     // a float literal
  };
  const std::string big = "1" + std::string(400, '0') + ".5";
  const Case cases[] = {
      {"1e400", inf, true},
      {"-1E+400", -inf, true},
      {"1.7976931348623159e308", inf, true},  // rounds beyond the largest double
      {big, inf, true},
      {"1e100000000000000000000", inf, true},
      {"1e-400", 0.0, true},
      {"-2.5E-100000000000000000000", -0.0, true},
      {"2e-324", 0.0, true},  // below half the smallest subnormal
      // Doubles: the largest, the smallest subnormal (3e-324 rounds to it), zeros of any
      // exponent, surplus digits and other spellings.
      {"1.7976931348623157e308", 1.7976931348623157e308, false},
      {"3e-324", 5e-324, false},
      {"1e-310", 1e-310, false},
      {"0e-400", 0.0, false},
      {"-0.000E999999", -0.0, false},
      {"0.100000000000000000001", 0.1, false},
      {"1.50", 1.5, false},
      {"1E2", 100.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    const Json v = zp::parse_json(c.literal);
    EXPECT_EQ(zp::is_float_literal(v), c.kept);
    EXPECT_TRUE(zp::is_float(v));
    EXPECT_TRUE(zp::is_number(v));
    EXPECT_FALSE(zp::is_integer(v));
    EXPECT_EQ(zp::saturated_integer(v), std::nullopt);
    EXPECT_STREQ(zp::type_name(v), "number");
    const double d = zp::number_as_double(v);
    EXPECT_EQ(d, c.value);
    EXPECT_EQ(std::signbit(d), std::signbit(c.value));
    // Text forms follow the number (as for any double).
    EXPECT_EQ(zp::text_form(v), zp::float_text(c.value));
    EXPECT_EQ(zp::is_empty(v), c.value == 0.0);
    // Written back by every writer as it stood, or as the double is written.
    const std::string w = c.kept ? c.literal : zp::float_text(c.value);
    const Json doc = zp::parse_json("{\"n\": [" + c.literal + "], \"m\": " + c.literal + "}");
    EXPECT_EQ(zp::dump_one_line(doc), "{\"n\": [" + w + "], \"m\": " + w + "}");
    EXPECT_EQ(zp::dump_json_line(doc), "{\"m\": " + w + ", \"n\": [" + w + "]}");
    // The writer of the token file and the settings file, and the one of the output JSON.
    EXPECT_EQ(zp::dump_indented(doc), "{\n  \"n\": [\n    " + w + "\n  ],\n  \"m\": " + w + "\n}");
    EXPECT_EQ(zp::dump_ascii_indented(doc), zp::dump_indented(doc));
    std::string scalar;
    zp::append_json_scalar(scalar, v, true);
    EXPECT_EQ(scalar, w);
    // Read back: the same value.
    EXPECT_EQ(zp::parse_json(zp::dump_indented(doc)), doc);
  }
  // A kept literal equals the same text only.
  EXPECT_EQ(zp::parse_json("1e400"), zp::parse_json("1e400"));
  EXPECT_NE(zp::parse_json("1e400"), zp::parse_json("1E400"));
  EXPECT_NE(zp::parse_json("1e400"), Json(inf));
}

TEST(Writers, ValuesThatAreNotJsonAreNullInFilesOthersRead) {
  // NaN and the infinities have no JSON form: a strict reader (the other programs that read the
  // token file, the settings, the status files, the output JSON and the JSON lines) refuses the
  // whole text for one of them. Only the one-line writer of request bodies and of the system's
  // own calls keeps them. A literal that no double holds is no such value: it stays as read.
  const Json doc = zp::parse_json(R"({"a": NaN, "b": [Infinity, -Infinity, 1e400, -1e-400, 2.5], "c": "NaN"})");
  EXPECT_EQ(zp::dump_one_line(doc),
            R"({"a": NaN, "b": [Infinity, -Infinity, 1e400, -1e-400, 2.5], "c": "NaN"})");
  const std::string one_line = R"({"a": null, "b": [null, null, 1e400, -1e-400, 2.5], "c": "NaN"})";
  EXPECT_EQ(zp::dump_json_line(doc), one_line);
  EXPECT_EQ(zp::dump_one_line(zp::parse_json(zp::dump_indented(doc))), one_line);
  EXPECT_EQ(zp::dump_indented(doc),
            "{\n  \"a\": null,\n  \"b\": [\n    null,\n    null,\n    1e400,\n    -1e-400,\n    2.5\n  ],\n"
            "  \"c\": \"NaN\"\n}");
  EXPECT_EQ(zp::dump_ascii_indented(doc), zp::dump_indented(doc));
  for (const double d : {std::nan(""), kInf, -kInf}) {
    std::string scalar;
    zp::append_json_scalar(scalar, Json(d), true);
    EXPECT_EQ(scalar, "null") << d;
  }
}

TEST(Writers, ReadBackGivesTheSameValue) {
  const std::string text =
      R"({"t": "a\u0000b\u001f\"\\ \u4e2d \ud83d\ude00", "n": [0, -1, 1.5, 1e-07, 1e+300, 123456789012], "o": {"k": [[], {}]}})";
  const Json v = zp::parse_json(text);
  for (const auto& dumped : {zp::dump_one_line(v), zp::dump_ascii_indented(v), zp::dump_indented(v)}) {
    EXPECT_EQ(zp::parse_json(dumped), v) << dumped;
  }
}

}  // namespace
