#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/errors.hpp"

namespace zp = ztr_vellum::platform;
using zp::Json;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FloatText, ShortestDigitsInTheSystemLayout) {
  const std::vector<std::pair<double, std::string>> cases = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1e5, "100000.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {-2.5e-05, "-2.5e-05"},
      {1.5e-07, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "nan"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(zp::float_text(value), expected) << expected;
}

TEST(EmptyAndTextForms, TableOfValues) {
  struct Case {
    Json value;
    bool empty;
    std::string form;
  };
  const std::vector<Case> cases = {
      {Json(nullptr), true, "None"},
      {Json(false), true, "False"},
      {Json(true), false, "True"},
      {Json(0), true, "0"},
      {Json(0u), true, "0"},
      {Json(0.0), true, "0.0"},
      {Json(-0.0), true, "-0.0"},
      {Json(kNaN), false, "nan"},
      {Json(-7), false, "-7"},
      {Json(std::numeric_limits<std::uint64_t>::max()), false, "18446744073709551615"},
      {Json(std::numeric_limits<std::int64_t>::min()), false, "-9223372036854775808"},
      {Json(12.0), false, "12.0"},
      {Json(1e16), false, "1e+16"},
      {Json(""), true, ""},
      {Json(" "), false, " "},
      {Json("0"), false, "0"},
      {Json("false"), false, "false"},
      {Json::array(), true, "[]"},
      {Json::object(), true, "{}"},
      {Json::array({"a"}), false, "['a']"},
      {Json{{"k", 1}}, false, "{'k': 1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(zp::is_empty(c.value), c.empty);
    EXPECT_EQ(zp::text_form(c.value), c.form);
    EXPECT_EQ(zp::text_rule(c.value), c.empty ? "" : c.form);
  }
}

TEST(TextForm, TextIsReturnedUnchangedNotQuoted) {
  EXPECT_EQ(zp::text_form(Json("  it's \"x\"\n")), "  it's \"x\"\n");
}

TEST(DisplayForm, ListsObjectsAndNestedValues) {
  EXPECT_EQ(zp::display_form(Json::array({"p3", "p7"})), "['p3', 'p7']");
  Json nested = Json::object();
  nested["a"] = Json::array({1, 2.0, nullptr, true, false, kNaN, kInf, Json::array(), Json::object()});
  nested["b c"] = Json{{"x", "y"}};
  EXPECT_EQ(zp::display_form(nested),
            "{'a': [1, 2.0, None, True, False, nan, inf, [], {}], 'b c': {'x': 'y'}}");
  // Scalars outside a container: numbers and literals as in the text form, texts quoted.
  EXPECT_EQ(zp::display_form(Json(1.5)), "1.5");
  EXPECT_EQ(zp::display_form(Json(nullptr)), "None");
  EXPECT_EQ(zp::display_form(Json("p3")), "'p3'");
}

TEST(DisplayForm, QuotesAndEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a'b\"c", "'a\\'b\"c'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\t\n\r", "'\\t\\n\\r'"},
      {std::string("\x01\x1c\x7f", 3), "'\\x01\\x1c\\x7f'"},
      {std::string("nul\0", 4), "'nul\\x00'"},
      {"\xC2\x80", "'\\x80'"},                // C1 control
      {"\xC2\xA0", "'\\xa0'"},                // no-break space
      {"\xC2\xAD", "'\\xad'"},                // soft hyphen (format)
      {"\xE3\x80\x80", "'\\u3000'"},          // ideographic space
      {"\xE2\x80\x8B", "'\\u200b'"},          // zero-width space (format)
      {"\xE2\x80\xA8", "'\\u2028'"},          // line separator
      {"\xEE\x80\x80", "'\\ue000'"},          // private use
      {"\xF4\x8F\xBF\xBF", "'\\U0010ffff'"},  // unassigned
      {"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 caf\xC3\xA9", "'\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 caf\xC3\xA9'"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(zp::display_form(Json(text)), expected) << expected;
}

TEST(DisplayForm, KeysAreQuotedByTheSameRule) {
  EXPECT_EQ(zp::display_form(Json{{"it's", "\xE4\xB8\xAD"}}), "{\"it's\": '\xE4\xB8\xAD'}");
}

TEST(DisplayForm, BytesThatDoNotDecodeAreShownNotDropped) {
  EXPECT_EQ(zp::display_form(Json(std::string("a\xFF" "b"))), "'a\\xffb'");
}

TEST(Trim, WhiteSpaceSetAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \x1c\x1d\x1e\x1f", "x"},
      {"\xC2\x85x\xC2\xA0", "x"},                           // U+0085, U+00A0
      {"\xE3\x80\x80中\xE3\x80\x80", "中"},                 // U+3000
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax", "x"},       // U+1680, U+2000, U+200A
      {"x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "x"},  // U+2028, 2029, 202F, 205F
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B stays
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                   // U+FEFF stays
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(zp::trim(text), expected) << expected;
  EXPECT_TRUE(zp::is_blank(" \xE3\x80\x80\n"));
  EXPECT_TRUE(zp::is_blank(""));
  EXPECT_FALSE(zp::is_blank("\xE2\x80\x8B"));
  EXPECT_FALSE(zp::is_white_space(0x200B));
  EXPECT_TRUE(zp::is_white_space(0x3000));
  EXPECT_FALSE(zp::is_white_space(0x1B));
}

TEST(Trim, InvalidUtf8StopsTrimmingWithoutLosingBytes) {
  EXPECT_EQ(zp::trim(std::string(" \xFF x \x80 ")), std::string("\xFF x \x80"));
  EXPECT_EQ(zp::trim(std::string("\xE3\x80 ")), std::string("\xE3\x80"));  // truncated sequence
  EXPECT_EQ(zp::trim(std::string("\x80\x80\x80\x80\x80 ")), std::string("\x80\x80\x80\x80\x80"));
}

TEST(Lower, FullMappingInTheRootLocale) {
  EXPECT_EQ(zp::lower("ABC xyz 1"), "abc xyz 1");
  EXPECT_EQ(zp::lower("\xC3\x84\xC3\x96"), "\xC3\xA4\xC3\xB6");        // ÄÖ
  EXPECT_EQ(zp::lower("\xC4\xB0"), "i\xCC\x87");                       // İ -> i + combining dot
  EXPECT_EQ(zp::lower("\xCE\x91\xCE\xA3"), "\xCE\xB1\xCF\x82");        // ΑΣ -> ας (final sigma)
  EXPECT_EQ(zp::lower("\xE1\xBA\x9E"), "\xC3\x9F");                    // ẞ -> ß
  EXPECT_EQ(zp::lower("\xE5\x80\x8D X"), "\xE5\x80\x8D x");            // 倍 unchanged
  EXPECT_EQ(zp::lower(std::string("A\xFF")), std::string("A\xFF"));    // invalid: unchanged
}

TEST(ParseNumber, Grammar) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"30.0", 30.0},
      {"  2.5\t", 2.5},
      {"\xE3\x80\x80 .5 \n", 0.5},
      {" +1E+3 ", 1000.0},
      {"-7", -7.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"1.e5", 1e5},
      {"1_0.5", 10.5},
      {"1_000_000", 1e6},
      {"1e5_0", 1e50},
      {"0.000_1", 0.0001},
      {"007", 7.0},
      {"\xEF\xBC\x91\xEF\xBC\x92", 12.0},  // full-width digits
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1" + std::string(400, '0'), kInf},
      {"0e999999", 0.0},
      {"1e-400", 0.0},
      {"0.0000001e-400", 0.0},
      {"1e99999999999999999999999", kInf},
      {"5e-324", 5e-324},
      {"inf", kInf},
      {"+Infinity", kInf},
      {"-InFiNiTy", -kInf},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"10x", std::nullopt},
      {"0x10", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"1_.5", std::nullopt},
      {"1._5", std::nullopt},
      {"1e", std::nullopt},
      {"1e_5", std::nullopt},
      {"1e5_", std::nullopt},
      {"1e+", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"1 0", std::nullopt},
      {"infinit", std::nullopt},
      {"infinityy", std::nullopt},
      {"nan1", std::nullopt},
      {"1,5", std::nullopt},
      {"\xE2\x80\x8B" "1", std::nullopt},  // zero-width space is not white space
      {std::string("1\0", 2), std::nullopt},
      {std::string("\xFF" "1"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = zp::parse_number(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

TEST(ParseNumber, SignsOfZeroAndNotANumber) {
  EXPECT_TRUE(std::signbit(*zp::parse_number("-0")));
  EXPECT_TRUE(std::signbit(*zp::parse_number("-1e-400")));
  EXPECT_FALSE(std::signbit(*zp::parse_number("1e-400")));
  for (const char* text : {"nan", "NaN", " -nan ", "+NAN"}) {
    const auto got = zp::parse_number(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_TRUE(std::isnan(*got)) << text;
  }
}

TEST(Utf8, StrictValidation) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},  // noncharacter U+FFFF, U+10FFFF
      {"\xC0\xAF", false},                     // overlong
      {"\xE0\x80\xAF", false},                 // overlong
      {"\xED\xA0\x80", false},                 // surrogate
      {"\xF4\x90\x80\x80", false},             // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},
      {"\xE4\xB8", false},  // truncated
      {"\xFF", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(zp::is_valid_utf8(bytes), valid) << zp::display_form(Json(bytes));
}

TEST(Utf8, DecodeErrorTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc\xFF", "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"},
      {"\xE4\xB8" "A", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xE4", "'utf-8' codec can't decode byte 0xe4 in position 0: unexpected end of data"},
      {"x\xF0\x9F\x98", "'utf-8' codec can't decode bytes in position 1-3: unexpected end of data"},
      {"\xED\xA0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xC0\xAF", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
  };
  for (const auto& [bytes, message] : cases) {
    try {
      zp::require_utf8(bytes);
      ADD_FAILURE() << "accepted " << message;
    } catch (const zp::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_THROW(zp::utf8_to_u32(bytes), zp::DecodeError);
  }
  EXPECT_NO_THROW(zp::require_utf8("\xE4\xB8\xAD"));
}

TEST(Utf8, ConversionsAndCounting) {
  const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  const std::u32string wide = zp::utf8_to_u32(text);
  EXPECT_EQ(wide, (std::u32string{U'a', 0xE9, 0x4E2D, 0x1F600}));
  EXPECT_EQ(zp::u32_to_utf8(wide), text);
  EXPECT_EQ(zp::code_point_count(text), 4u);
  EXPECT_EQ(zp::utf8_prefix(text, 2), "a\xC3\xA9");
  EXPECT_EQ(zp::utf8_prefix(text, 4), text);
  EXPECT_EQ(zp::utf8_prefix(text, 300), text);
  EXPECT_EQ(zp::utf8_prefix(text, 0), "");
  std::string out;
  zp::append_utf8(out, 0xD800);  // a surrogate has no UTF-8 form
  EXPECT_EQ(out, "\xEF\xBF\xBD");
}

TEST(Utf8, ReplacingInvalidUsesOneReplacementPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok \xE4\xB8\xAD", "ok \xE4\xB8\xAD"},
      {"\xE4\xB8" "A", r + "A"},
      {"\xED\xA0\x80", r + r + r},
      {"\xF0\x80\x80\x80", r + r + r + r},
      {"\xC0\xAF", r + r},
      {"ab\xFF", "ab" + r},
      {"\xF0\x9F\x98", r},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(zp::utf8_replacing_invalid(bytes), expected);
}

}  // namespace

TEST(MaskSecrets, WholeValuesAlwaysOccurrencesOfLongSecretsInTheirQuotedForms) {
  const auto stars = [](const std::string&) { return std::string("***"); };
  const std::string code = "ab\"cd%ef 12";  // 12 characters: masked inside texts too
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Short secrets: only a text that is the secret.
      {"t", {"t"}, "***"},
      {"登录成功响应缺少 tokenid/token", {"t"}, "登录成功响应缺少 tokenid/token"},
      {"code ab, again ab", {"ab", ""}, "code ab, again ab"},
      {"ab%22", {"ab\""}, "***"},
      // Eight characters and more: every occurrence, the longest secret first.
      {"token tok-1234 rejected, tok-1234!", {"tok-1234"}, "token *** rejected, ***!"},
      {"key tok-1234-and-more", {"tok-1234", "tok-1234-and-more"}, "key ***"},
      {"7 characters tok-123 stay", {"tok-123"}, "7 characters tok-123 stay"},
      // As a service quotes a request: JSON-escaped, form- or URL-encoded.
      {R"({"code": "ab\"cd%ef 12"})", {code}, R"({"code": "***"})"},
      {"code=ab%22cd%25ef+12&name=x", {code}, "code=***&name=x"},
      {"/cb?code=ab%22cd%25ef%2012", {code}, "/cb?code=***"},
      {R"(verifier \u4e2d\u6587-abcdefgh)", {"中文-abcdefgh"}, "verifier ***"},
      // JSON may escape "/" ("\/", as PHP writes it); percent escapes may be lower-case.
      {R"({"token": "Ab\/cd+ef12"})", {"Ab/cd+ef12"}, R"({"token": "***"})"},
      {"token=Ab%2fcd%2bef12", {"Ab/cd+ef12"}, "token=***"},
      // Encoders differ in what they leave plain: "/" in URL quoting, "!'()*" in a component,
      // "~" escaped by older form encoders; JSON may escape any character as \uXXXX.
      {"/cb?token=Ab/cd%2Bef12&x=1", {"Ab/cd+ef12"}, "/cb?token=***&x=1"},
      {"state=it%27s%7e(ok)!-12", {"it's~(ok)!-12"}, "state=***"},
      {R"("\u003Cb\u003e \uD83D\uDE00 tok-1234")", {"<b> \U0001F600 tok-1234"}, R"("***")"},
      // A "%" of the secret itself may be read either way.
      {"coupon 100%25-off!", {"100%25-off!"}, "coupon ***"},
      {"nothing here", {}, "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(zp::mask_secrets(c.text, c.secrets, stars), c.expected) << c.text;
  // A mask that holds its secret is not masked again.
  EXPECT_EQ(zp::mask_secrets("x tok-1234 y", {"tok-1234"}, [](const std::string& s) { return "[" + s + "]"; }),
            "x [tok-1234] y");
  // A secret whose every character may stand as itself or begin an escape of itself ("\\" is
  // "\" escaped, or two of them) has as many readings as a long text of them allows: each place
  // in the text is tried once, however many readings lead there, and nothing recurses per
  // character (a service's reply chooses the token).
  const std::string slashes(64, '\\');
  EXPECT_EQ(zp::mask_secrets("<" + slashes + slashes + slashes + ">", {slashes}, stars), "<******>");
  const std::string long_secret(200000, '\\');
  EXPECT_EQ(zp::mask_secrets(long_secret, {long_secret}, stars), "***");
}

TEST(MaskSecrets, JsonValuesAndMemberNames) {
  const auto stars = [](const std::string&) { return std::string("***"); };
  const Json reply = zp::parse_json(
      R"({"errcode": "0", "data": {"tokenid": 0, "token": "t", "t": ["t", "at", 5],
          "note": "token tok-1234 issued", "user:tok-1234": 1}})");
  EXPECT_EQ(zp::mask_secrets_in(reply, {"t", "tok-1234"}, stars),
            zp::parse_json(R"({"errcode": "0", "data": {"tokenid": 0, "token": "***", "***": ["***", "at", 5],
                               "note": "token *** issued", "user:***": 1}})"));
}
