#include "platform/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/unicode_fallback.hpp"

namespace zp = ztr_vellum::platform;
namespace zu = ztr_vellum::platform::unicode;
using zu::GeneralCategory;

namespace {

// The facade and the built-in tables answer the same cases: the tables are what a Windows
// program without the system's ICU runs on, so they are checked everywhere.
struct Implementation {
  const char* name;
  GeneralCategory (*category)(char32_t);
  int (*digit)(char32_t);
  char32_t (*lower)(char32_t);
  std::string (*lower_text)(std::string_view);
};

const Implementation kImplementations[] = {
    {"facade", zu::general_category, zu::decimal_digit_value, zu::simple_lower, zu::lower_utf8},
    {"tables", zu::detail::fallback_general_category, zu::detail::fallback_decimal_digit_value,
     zu::detail::fallback_simple_lower, zu::detail::fallback_lower_utf8},
};

void PrintTo(const Implementation& impl, std::ostream* out) { *out << impl.name; }

class UnicodeCases : public testing::TestWithParam<Implementation> {};

TEST_P(UnicodeCases, GeneralCategories) {
  const Implementation& impl = GetParam();
  if (std::string_view(impl.name) == "facade") std::cout << "character data: " << zu::detail::backend_name() << '\n';
  const std::vector<std::pair<char32_t, GeneralCategory>> cases = {
      {U'A', GeneralCategory::uppercase_letter},
      {U'z', GeneralCategory::lowercase_letter},
      {U'7', GeneralCategory::decimal_digit_number},
      {U' ', GeneralCategory::space_separator},
      {U'\t', GeneralCategory::control},
      {0x7F, GeneralCategory::control},
      {0x00A0, GeneralCategory::space_separator},
      {0x00AD, GeneralCategory::format},
      {0x00C9, GeneralCategory::uppercase_letter},
      {0x00E9, GeneralCategory::lowercase_letter},
      {0x00AB, GeneralCategory::initial_punctuation},
      {0x00BB, GeneralCategory::final_punctuation},
      {0x00A9, GeneralCategory::other_symbol},
      {0x00B2, GeneralCategory::other_number},
      {U'-', GeneralCategory::dash_punctuation},
      {U'(', GeneralCategory::start_punctuation},
      {U')', GeneralCategory::end_punctuation},
      {U'_', GeneralCategory::connector_punctuation},
      {U'!', GeneralCategory::other_punctuation},
      {U'+', GeneralCategory::math_symbol},
      {U'$', GeneralCategory::currency_symbol},
      {U'^', GeneralCategory::modifier_symbol},
      {0x01C5, GeneralCategory::titlecase_letter},
      {0x02B0, GeneralCategory::modifier_letter},
      {0x05D0, GeneralCategory::other_letter},
      {0x0301, GeneralCategory::non_spacing_mark},
      {0x20DD, GeneralCategory::enclosing_mark},
      {0x0903, GeneralCategory::combining_spacing_mark},
      {0x16EE, GeneralCategory::letter_number},
      {0x03A3, GeneralCategory::uppercase_letter},
      {0x03C2, GeneralCategory::lowercase_letter},
      {0xFF10, GeneralCategory::decimal_digit_number},
      {0x200B, GeneralCategory::format},
      {0x2028, GeneralCategory::line_separator},
      {0x2029, GeneralCategory::paragraph_separator},
      {0xE000, GeneralCategory::private_use},
      {0xF8FF, GeneralCategory::private_use},
      {0xF0000, GeneralCategory::private_use},
      {0x10FFFD, GeneralCategory::private_use},
      {0xD800, GeneralCategory::surrogate},
      {0xDFFF, GeneralCategory::surrogate},
      {0x0378, GeneralCategory::unassigned},
      {0xFFFF, GeneralCategory::unassigned},
      {0xE0080, GeneralCategory::unassigned},
      {0x10FFFF, GeneralCategory::unassigned},
      {0x110000, GeneralCategory::unassigned},
      {0xFFFFFFFF, GeneralCategory::unassigned},
      {0x1F600, GeneralCategory::other_symbol},
      {0x4E00, GeneralCategory::other_letter},
      {0x20000, GeneralCategory::other_letter},
  };
  for (const auto& [cp, expected] : cases) {
    EXPECT_EQ(impl.category(cp), expected) << impl.name << " U+" << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST_P(UnicodeCases, DecimalDigitsOfEveryScript) {
  const Implementation& impl = GetParam();
  // First code points of runs of ten: ASCII, fullwidth, Arabic-Indic, Extended Arabic-Indic,
  // Devanagari, and two of the mathematical runs that follow each other without a gap.
  for (const char32_t zero : {U'0', U'\uFF10', U'\u0660', U'\u06F0', U'\u0966', U'\U0001D7CE', U'\U0001D7D8'}) {
    for (int value = 0; value < 10; ++value) {
      EXPECT_EQ(impl.digit(zero + static_cast<char32_t>(value)), value)
          << impl.name << " U+" << std::hex << static_cast<std::uint32_t>(zero + static_cast<char32_t>(value));
    }
  }
  // Digit-like characters that are not decimal digits, and the neighbours of the runs.
  for (const char32_t cp : {U'/', U':', U'a', U'\u00B2', U'\u2460', U'\u0F33', U'\u4E00', U'\uFF0F', U'\uFF1A',
                            U'\u065F', U'\u066A', U'\U0001D7CD', char32_t{0x110000}}) {
    EXPECT_EQ(impl.digit(cp), -1) << impl.name << " U+" << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST_P(UnicodeCases, SimpleLowerCase) {
  const Implementation& impl = GetParam();
  const std::vector<std::pair<char32_t, char32_t>> cases = {
      {U'A', U'a'},           {U'Z', U'z'},           {U'a', U'a'},          {U'@', U'@'},
      {0x00C0, 0x00E0},       {0x00DE, 0x00FE},       {0x00D7, 0x00D7},      {0x00DF, 0x00DF},
      {0x0178, 0x00FF},       {0x0130, 0x0069},       {0x0391, 0x03B1},      {0x03A3, 0x03C3},
      {0x03C2, 0x03C2},       {0x01C5, 0x01C6},       {0x1E9E, 0x00DF},      {0x212A, U'k'},
      {0x2126, 0x03C9},       {0xFF21, 0xFF41},       {0x10400, 0x10428},    {0x0345, 0x0345},
      {0xD800, 0xD800},       {0x110000, 0x110000},
  };
  for (const auto& [cp, expected] : cases) {
    EXPECT_EQ(impl.lower(cp), expected) << impl.name << " U+" << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST_P(UnicodeCases, FullLowerCaseInTheRootLocale) {
  const Implementation& impl = GetParam();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"ABC xyz 123", "abc xyz 123"},
      {"\u00C0\u00C9\u00CE\u00D5\u00DC \u0178 \u00DF", "\u00E0\u00E9\u00EE\u00F5\u00FC \u00FF \u00DF"},
      {"\u0130", "i\u0307"},
      {"\u0130STANBUL", "i\u0307stanbul"},
      {"I", "i"},
      {"\u01C4\u01C5", "\u01C6\u01C6"},
      {"\u212A", "k"},
      {"\U00010400", "\U00010428"},
      // Capital sigma: final when a cased letter comes before it and none after it, skipping
      // case-ignorable characters (marks, apostrophes, full stops) on both sides.
      {"\u03A3", "\u03C3"},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},
      {"\u039F\u0394\u039F\u03A3 \u039F\u0394\u039F\u03A3.", "\u03BF\u03B4\u03BF\u03C2 \u03BF\u03B4\u03BF\u03C2."},
      {"\u03A3\u0391", "\u03C3\u03B1"},
      {"\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},
      {"\u0391\u03A3'\u0391", "\u03B1\u03C3'\u03B1"},
      {"\u0391\u03A3\u0301", "\u03B1\u03C2\u0301"},
      {"\u0391\u0301\u03A3", "\u03B1\u0301\u03C2"},
      {"\u0391.\u03A3", "\u03B1.\u03C2"},
      {"\u0391 \u03A3", "\u03B1 \u03C3"},
      {"1\u03A3", "1\u03C3"},
      {"a\u03A3", "a\u03C2"},
      {"\u03A3\u03A3", "\u03C3\u03C2"},
      {"\u0391\u03A3\u03A3", "\u03B1\u03C3\u03C2"},
      // Cased and case-ignorable at once (a modifier letter): counts as ignorable.
      {"\u02B0\u03A3", "\u02B0\u03C3"},
      {"\u0391\u03A3\u02B0", "\u03B1\u03C2\u02B0"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(impl.lower_text(text), expected) << impl.name << " " << text;
  for (const std::string bad : {"\xC3", "A\xFF", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
    EXPECT_THROW(impl.lower_text(bad), zp::InvalidValueError) << impl.name;
  }
}

INSTANTIATE_TEST_SUITE_P(BothSources, UnicodeCases, testing::ValuesIn(kImplementations),
                         [](const testing::TestParamInfo<Implementation>& info) { return std::string(info.param.name); });

TEST(Nfkc, CompatibilityFormsFold) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain ascii 1.5", "plain ascii 1.5"},
      {"\uFF21\uFF42\uFF43\uFF11\uFF12\uFF13", "Abc123"},
      {"\uFB01le", "file"},
      {"\u2460", "1"},
      {"\u00BD", "1\u20442"},
      {"\u212B", "\u00C5"},
      {"e\u0301", "\u00E9"},
      {"\u337F", "\u682A\u5F0F\u4F1A\u793E"},
      {"\U0001D400\U0001D7CF", "A1"},
      {"\u00E9\u4E2D\u6587", "\u00E9\u4E2D\u6587"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // Noncharacters stay as they are and keep a mark from combining across them (the system's
      // normaliser on Windows refuses them, so the text is normalised around them).
      {"\uFF21\uFFFF\uFF22", "A\uFFFFB"},
      {"e\uFDD0\u0301", "e\uFDD0\u0301"},
      {"\U0010FFFF\U0001FFFE", "\U0010FFFF\U0001FFFE"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(zu::nfkc_utf8(text), expected) << text;
  EXPECT_THROW(zu::nfkc_utf8("ab\xE2\x82"), zp::InvalidValueError);
  EXPECT_THROW(zu::nfkc_utf8("\xED\xB0\x80"), zp::InvalidValueError);
}

TEST(Nfkc, LongTextWithLargeExpansions) {
  // U+FDFA expands to 18 code points: the result is far longer than the first guess.
  std::string text;
  for (int i = 0; i < 500; ++i) text += "\uFDFA";
  const std::string once = zu::nfkc_utf8("\uFDFA");
  EXPECT_EQ(zp::code_point_count(once), 18U);
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += once;
  EXPECT_EQ(zu::nfkc_utf8(text), expected);
}

#ifndef _WIN32
std::string u8(char32_t cp) {
  std::string out;
  zp::append_utf8(out, cp);
  return out;
}

// Where the facade is ICU, the built-in tables must agree with it for every code point. This is
// what proves the generated tables (and the final sigma rule) right.
TEST(UnicodeTables, AgreeWithIcuForEveryCodePoint) {
  ASSERT_EQ(zu::detail::backend_name(), "ICU");
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF && mismatches < 20; ++cp) {
    const bool fine = zu::detail::fallback_general_category(cp) == zu::general_category(cp) &&
                      zu::detail::fallback_decimal_digit_value(cp) == zu::decimal_digit_value(cp) &&
                      zu::detail::fallback_simple_lower(cp) == zu::simple_lower(cp);
    if (!fine) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Full lower-casing of every code point alone, and beside a capital sigma on each side: the
// sigma's form depends on whether the neighbour is cased and whether it is case-ignorable, so
// this covers both properties for every code point as far as lower-casing can tell them apart.
TEST(UnicodeTables, FullLowerCaseAgreesWithIcuForEveryCodePoint) {
  ASSERT_EQ(zu::detail::backend_name(), "ICU");
  int mismatches = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF && mismatches < 20; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string c = u8(cp);
    for (const std::string& text : {c, c + "\u03A3", "\u0391" + c + "\u03A3", "\u0391\u03A3" + c}) {
      if (zu::detail::fallback_lower_utf8(text) != zu::lower_utf8(text)) {
        ++mismatches;
        ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp) << " in " << text;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(UnicodeTables, SigmaContextsAgreeWithIcu) {
  // Random mixes of sigmas, cased letters, ignorable marks and punctuation, uncased characters
  // and characters that are both cased and ignorable.
  const std::vector<char32_t> pool = {0x03A3, 0x03A3, 0x03A3, U'A', U'a', 0x0391, 0x03C3, U' ', U'1', U'.', U'\'',
                                      0x0301, 0x0345, 0x02B0, 0x00AD, 0x200D, 0x0130, 0x05D0, 0x1F600, 0x2028};
  std::mt19937 random(20240501);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<int> length(1, 8);
  int mismatches = 0;
  for (int round = 0; round < 20000 && mismatches < 20; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) zp::append_utf8(text, pool[pick(random)]);
    if (zu::detail::fallback_lower_utf8(text) != zu::lower_utf8(text)) {
      ++mismatches;
      ADD_FAILURE() << text;
    }
  }
  EXPECT_EQ(mismatches, 0);
}
#endif

TEST(UnicodeTables, CaseProperties) {
  for (const char32_t cp : {U'A', U'z', U'\u03A3', U'\u02B0', U'\u0345', U'\U00010400'}) {
    EXPECT_TRUE(zu::detail::fallback_is_cased(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (const char32_t cp : {U'1', U' ', U'.', U'\u0301', U'\u05D0', U'\u4E00', char32_t{0x110000}}) {
    EXPECT_FALSE(zu::detail::fallback_is_cased(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (const char32_t cp : {U'.', U'\'', U'\u0301', U'\u02B0', U'\u00AD', U'\u200D'}) {
    EXPECT_TRUE(zu::detail::fallback_is_case_ignorable(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (const char32_t cp : {U'A', U'1', U' ', U'\u03A3', char32_t{0x110000}}) {
    EXPECT_FALSE(zu::detail::fallback_is_case_ignorable(cp)) << std::hex << static_cast<std::uint32_t>(cp);
  }
  EXPECT_FALSE(zu::detail::fallback_unicode_version().empty());
}

}  // namespace
