#pragma once
// Unicode character data: general categories, decimal digits, lower-casing and NFKC.
//
// One place for the character database so that every rule that needs it (printable text, the
// number reader, path case folding, address normalisation) gives the same answer. On Linux it is
// ICU; on Windows the system's ICU (icu.dll) when the system has it, otherwise tables built into
// the program from the same Unicode data and the system's own normalisation.
#include <string>
#include <string_view>

namespace ztr_vellum::platform::unicode {

// The Unicode general categories, numbered as ICU numbers them.
enum class GeneralCategory : int {
  unassigned = 0,  // Cn
  uppercase_letter = 1,
  lowercase_letter = 2,
  titlecase_letter = 3,
  modifier_letter = 4,
  other_letter = 5,
  non_spacing_mark = 6,
  enclosing_mark = 7,
  combining_spacing_mark = 8,
  decimal_digit_number = 9,
  letter_number = 10,
  other_number = 11,
  space_separator = 12,
  line_separator = 13,
  paragraph_separator = 14,
  control = 15,
  format = 16,
  private_use = 17,
  surrogate = 18,
  dash_punctuation = 19,
  start_punctuation = 20,
  end_punctuation = 21,
  connector_punctuation = 22,
  other_punctuation = 23,
  math_symbol = 24,
  currency_symbol = 25,
  modifier_symbol = 26,
  other_symbol = 27,
  initial_punctuation = 28,
  final_punctuation = 29,
};

// Category of a code point; values above U+10FFFF are unassigned.
GeneralCategory general_category(char32_t cp);

// 0..9 for a decimal digit (category Nd) of any script, -1 for anything else.
int decimal_digit_value(char32_t cp);

// The simple (one code point) lower-case mapping; the code point itself when it has none.
char32_t simple_lower(char32_t cp);

// Full lower-casing of valid UTF-8 text in the root locale (U+0130 becomes "i" with a combining
// dot, a final capital sigma becomes U+03C2). Throws InvalidValueError for text that is not
// valid UTF-8.
std::string lower_utf8(std::string_view text);

// NFKC normalisation of valid UTF-8 text. Throws InvalidValueError for text that is not valid
// UTF-8 and RuntimeError when the system cannot normalise.
std::string nfkc_utf8(std::string_view text);

}  // namespace ztr_vellum::platform::unicode
