#pragma once
// JSON values are nlohmann::ordered_json (keys in insertion order); reading and writing follow
// the system's own rules, not the library's.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/errors.hpp"

namespace ztr_vellum::platform {

using Json = nlohmann::ordered_json;

// The reader's error for a text that is not JSON (the JSON decoding error); its text describes
// the fault as below.
class JsonDecodeError : public InvalidValueError {
 public:
  using InvalidValueError::InvalidValueError;
};

// Integers beyond 64 bits ("wide integers"). The reader keeps an integer literal that neither
// int64 nor uint64 holds as a value of its own: a binary value of a reserved subtype whose bytes
// are the literal's decimal digits (a leading '-' when negative). Nothing rounds it: every writer
// below writes its digits, text_form (platform/text) gives them, and == compares them exactly,
// since the form is unique (an integer that fits 64 bits is never held this way; no double equals
// one, not even a double of the same value). To nlohmann it is no number: is_number() is false
// and get<double>() throws, so code that wants a number of any size asks the helpers here.
bool is_wide_integer(const Json& value) noexcept;
// Literals no double holds ("float literals"). A literal with a fraction or an exponent that is
// beyond a double's range (it would read as an infinity, which has no JSON form) or nonzero and
// below it (it would read as zero, another number) is kept as it stood: a binary value of another
// reserved subtype whose bytes are the literal's text. Every writer below writes that text, so a
// file the system rewrites keeps such a member byte for byte; == compares the texts (1e400 and
// 1E400 are two values). Everywhere else it is the double it reads as: number_as_double gives
// +-inf or +-0.0, and the text rules (platform/text) treat it as that double ("inf", "0.0",
// empty when zero). Every other literal with a fraction or an exponent is a double.
bool is_float_literal(const Json& value) noexcept;
// A double or a float literal.
bool is_float(const Json& value) noexcept;
// A number of any kind: int64, uint64, double, a wide integer or a float literal. Where a
// number is wanted, ask this (and number_as_double), not nlohmann's is_number().
bool is_number(const Json& value) noexcept;
// nlohmann's name of the value's kind, "number" for wide integers and float literals too (for
// messages that name a wrong kind).
const char* type_name(const Json& value) noexcept;
// An integer of any size: int64, uint64 or wide.
bool is_integer(const Json& value) noexcept;
// The integer of a decimal literal: an optional '-' and digits (leading zeros allowed). int64 or
// uint64 when it fits, else a wide integer. InvalidValueError for any other text.
Json integer_from_text(std::string_view literal);
// The decimal digits of an integer of any size, '-' in front when negative; TypeError for a
// value that is no integer.
std::string integer_text(const Json& value);
// An integer of any size as int64, clamped to int64's range (a wide integer gives the end on its
// side); nullopt for a value that is no integer (floats and texts included).
std::optional<std::int64_t> saturated_integer(const Json& value) noexcept;
// A number of any kind as a double: a wide integer gives the nearest double, or
// std::overflow_error ("int too large to convert to float") beyond the range of a double; a
// float literal gives the double it reads as (+-inf or +-0.0). TypeError for a value that is no
// number.
double number_as_double(const Json& value);
// Equal to the number zero as numbers compare: false, 0, 0.0 and -0.0 (a float literal that
// reads as zero too). No text, no null; never a wide integer.
bool equals_zero(const Json& value);

// The deepest nesting of arrays and objects that the reader takes. What it reads is walked by
// recursion: nlohmann's own copy and comparison, the display form and the masking of secrets
// (platform/text), the masking of the token members of a sign-in reply. On the smallest stack a
// program of the system runs on (2 MiB: the Windows programs' reserve) the worst of those walkers
// goes some 5,000 levels deep in an optimised build and some 2,300 in one with AddressSanitizer
// (its frames are larger); this limit stays far below either, so that an answer nested thousands
// deep is a clear invalid-JSON error instead of the end of the program. Real documents of the
// system nest a few levels.
inline constexpr std::size_t kMaxJsonNesting = 500;

// Reads one JSON text:
//  - standard JSON plus the literals NaN, Infinity and -Infinity;
//  - numbers with a fraction or exponent are doubles, or float literals where no double holds
//    them (above); integers are int64, uint64 beyond that, and wide integers beyond 64 bits
//    (above), at full size;
//  - a duplicate key keeps the last value at the position of the first;
//  - a leading byte-order mark is invalid JSON, as is an empty text;
//  - the bytes must be valid UTF-8: otherwise DecodeError;
//  - lone surrogate escapes (\ud800) become U+FFFD;
//  - nesting deeper than kMaxJsonNesting levels is invalid JSON, described as "Nesting deeper
//    than 500 levels" at the bracket that opens the level too many;
// Invalid JSON throws JsonDecodeError whose text describes the error in the form
// "Expecting value: line 1 column 1 (char 0)" (positions in characters; char is 0-based).
// JSON white space is blank, tab, line feed and carriage return only.
Json parse_json(std::string_view text);

// What a writer makes of a double that has no JSON form (NaN, an infinity).
enum class NonJsonNumber {
  // NaN, Infinity, -Infinity: read back only by this system's reader (request bodies, the
  // system's calls to its own modules).
  literal,
  // null: a strict reader refuses a whole text for one such literal, and every file the system
  // writes is read by other programs (the token file, the settings, the status files, the
  // snapshots, the output JSON, the JSON lines).
  null,
};

// Writers. None adds a final line break. All but dump_one_line write a double that has no JSON
// form as null; a float literal (above) is no such value and is written as it stood.
// One line, ", " between items and ": " after names, non-ASCII unescaped (request bodies).
std::string dump_one_line(const Json& value);
// Indented by 2, every non-ASCII character (and U+007F) as \uXXXX (lower-case hex, surrogate
// pairs above U+FFFF), "\n" line breaks (output JSON for the CAD side).
std::string dump_ascii_indented(const Json& value);
// Indented by 2, non-ASCII unescaped, "\n" line breaks (snapshots, status files, token file,
// settings).
std::string dump_indented(const Json& value);
// One line like dump_one_line, with the keys of every object sorted by code point (JSON lines).
std::string dump_json_line(const Json& value);
// Appends a member to an object's members (the key must be new) without copying the members
// already there when the list grows, as std::vector would do for their constant keys.
void append_member(Json::object_t& members, std::string key, Json value);

// Scalars, as every writer here writes them (one place for each kind, so that writers built on
// these agree): null, true, false; integers of any size in decimal; float literals as they
// stood; doubles by float_text (2.0, 1e-05, 1e+16), NaN and infinities by `non_json`; texts
// quoted and escaped as below, every non-ASCII character as \uXXXX when `ascii`; an empty array
// or object as [] and {} (streaming writers use this for identical bytes). A non-empty container
// or a value of no JSON kind (another binary value) is a TypeError.
void append_json_scalar(std::string& out, const Json& value, bool ascii,
                        NonJsonNumber non_json = NonJsonNumber::null);
// A text (or an object member's name) quoted and escaped.
void append_json_string(std::string& out, std::string_view text, bool ascii);

// Inside texts: \" \\ \b \f \n \r \t, other characters below U+0020 as \u00XX;
// the slash is not escaped. Bytes of a text that are not valid UTF-8 are copied unchanged by
// the writers that keep non-ASCII characters; the ASCII writer keeps the unit of an encoded
// unpaired surrogate (\udXXX) and writes any other such bytes as \ufffd, so its output stays
// ASCII.

}  // namespace ztr_vellum::platform
