#pragma once
// The character data built into the program (platform/unicode_tables.inc, generated from ICU):
// what the Windows programs use when the system has no ICU. It is compiled on every platform so
// that the tables can be checked against ICU wherever ICU is at hand.
#include <string>
#include <string_view>

#include "platform/unicode.hpp"

namespace ztr_vellum::platform::unicode::detail {

GeneralCategory fallback_general_category(char32_t cp);
int fallback_decimal_digit_value(char32_t cp);
char32_t fallback_simple_lower(char32_t cp);
// The Cased and Case_Ignorable properties (they decide where a capital sigma is final).
bool fallback_is_cased(char32_t cp);
bool fallback_is_case_ignorable(char32_t cp);
// Full lower-casing in the root locale, final sigma included. Throws InvalidValueError for text
// that is not valid UTF-8.
std::string fallback_lower_utf8(std::string_view text);
// The Unicode version of the tables ("15.0").
std::string_view fallback_unicode_version();

// What the facade runs on in this program: "ICU" (linked in), "icu.dll" (the system's ICU) or
// "tables" (the tables above, with the system's normalisation).
std::string_view backend_name();

}  // namespace ztr_vellum::platform::unicode::detail
