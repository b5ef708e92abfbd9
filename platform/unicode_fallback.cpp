#include "platform/unicode_fallback.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::platform::unicode::detail {

namespace {

struct DigitRun {
  char32_t first;
  std::uint8_t count;
  std::uint8_t first_value;
};

struct CasePair {
  char32_t from;
  char32_t to;
};

struct FullLower {
  char32_t from;
  std::uint8_t length;
  char32_t to[3];
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "platform/unicode_tables.inc"

constexpr char32_t kLastCodePoint = 0x10FFFF;
constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kSmallFinalSigma = 0x03C2;

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t cp) {
  const auto* it = std::upper_bound(std::begin(ranges), std::end(ranges), cp,
                                    [](char32_t value, const CodeRange& r) { return value < r.first; });
  return it != std::begin(ranges) && cp <= std::prev(it)->last;
}

const FullLower* full_lower_of(char32_t cp) {
  const auto* it = std::lower_bound(std::begin(kFullLower), std::end(kFullLower), cp,
                                    [](const FullLower& f, char32_t value) { return f.from < value; });
  return it != std::end(kFullLower) && it->from == cp ? it : nullptr;
}

// Whether the first code point in direction `step` from `index` (skipping case-ignorable ones)
// is cased. A code point that is both cased and case-ignorable counts as ignorable, as in ICU.
bool cased_letter_beside(const std::u32string& text, std::size_t index, int step) {
  std::size_t k = index;
  while (step < 0 ? k > 0 : k + 1 < text.size()) {
    k = step < 0 ? k - 1 : k + 1;
    const char32_t cp = text[k];
    if (fallback_is_case_ignorable(cp)) continue;
    return fallback_is_cased(cp);
  }
  return false;
}

// Final_Sigma: preceded by a cased letter and not followed by one (case-ignorables skipped).
bool is_final_sigma(const std::u32string& text, std::size_t index) {
  return cased_letter_beside(text, index, -1) && !cased_letter_beside(text, index, +1);
}

}  // namespace

GeneralCategory fallback_general_category(char32_t cp) {
  if (cp > kLastCodePoint) return GeneralCategory::unassigned;
  const std::uint32_t key = (static_cast<std::uint32_t>(cp) << 5) | 31U;
  // The first run starts at U+0000, so the run found is never before the first.
  const auto* it = std::upper_bound(std::begin(kCategoryRuns), std::end(kCategoryRuns), key);
  return static_cast<GeneralCategory>(*std::prev(it) & 31U);
}

int fallback_decimal_digit_value(char32_t cp) {
  const auto* it = std::upper_bound(std::begin(kDigitRuns), std::end(kDigitRuns), cp,
                                    [](char32_t value, const DigitRun& r) { return value < r.first; });
  if (it == std::begin(kDigitRuns)) return -1;
  const DigitRun& run = *std::prev(it);
  if (cp - run.first >= run.count) return -1;
  return run.first_value + static_cast<int>(cp - run.first);
}

char32_t fallback_simple_lower(char32_t cp) {
  const auto* it = std::lower_bound(std::begin(kSimpleLower), std::end(kSimpleLower), cp,
                                    [](const CasePair& p, char32_t value) { return p.from < value; });
  return it != std::end(kSimpleLower) && it->from == cp ? it->to : cp;
}

bool fallback_is_cased(char32_t cp) { return in_ranges(kCased, cp); }

bool fallback_is_case_ignorable(char32_t cp) { return in_ranges(kCaseIgnorable, cp); }

std::string fallback_lower_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) throw InvalidValueError("text to lower-case is not valid UTF-8");
  const std::u32string code_points = utf8_to_u32(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    const char32_t cp = code_points[i];
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    } else if (cp == kCapitalSigma) {
      append_utf8(out, is_final_sigma(code_points, i) ? kSmallFinalSigma : kSmallSigma);
    } else if (const FullLower* full = full_lower_of(cp)) {
      for (std::size_t k = 0; k < full->length; ++k) append_utf8(out, full->to[k]);
    } else {
      append_utf8(out, fallback_simple_lower(cp));
    }
  }
  return out;
}

std::string_view fallback_unicode_version() { return kTablesUnicodeVersion; }

}  // namespace ztr_vellum::platform::unicode::detail
