#pragma once
// JSON values are nlohmann::ordered_json (keys in insertion order); reading and writing follow
// the system's own rules, not the library's.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ztr_vellum::platform {

using Json = nlohmann::ordered_json;

// Reads one JSON text:
//  - standard JSON plus the literals NaN, Infinity and -Infinity;
//  - numbers with a fraction or exponent are doubles (too large: +-inf); integers are int64,
//    uint64 beyond that, and doubles beyond 64 bits;
//  - a duplicate key keeps the last value at the position of the first;
//  - a leading byte-order mark is invalid JSON, as is an empty text;
//  - the bytes must be valid UTF-8: otherwise DecodeError;
//  - lone surrogate escapes (\ud800) become U+FFFD;
//  - nesting deeper than 10000 levels is invalid JSON (no stack exhaustion).
// Invalid JSON throws InvalidValueError whose text describes the error in the form
// "Expecting value: line 1 column 1 (char 0)" (positions in characters; char is 0-based).
// JSON white space is blank, tab, line feed and carriage return only.
Json parse_json(std::string_view text);

// Writers. None adds a final line break.
// One line, ", " between items and ": " after names, non-ASCII unescaped (request bodies).
std::string dump_one_line(const Json& value);
// Indented by 2, every non-ASCII character (and U+007F) as \uXXXX (lower-case hex, surrogate
// pairs above U+FFFF), "\n" line breaks (output JSON for the CAD side).
std::string dump_ascii_indented(const Json& value);
// Indented by 2, non-ASCII unescaped, "\n" line breaks (snapshots, status files, token file).
std::string dump_indented(const Json& value);
// One line like dump_one_line, with the keys of every object sorted by code point (JSON lines).
std::string dump_json_line(const Json& value);
// Appends a member to an object's members (the key must be new) without copying the members
// already there when the list grows, as std::vector would do for their constant keys.
void append_member(Json::object_t& members, std::string key, Json value);

// The writers' own text of a scalar (or an empty array or object) and of a string, appended to
// `out`; `ascii` as in dump_ascii_indented. Streaming writers use these for identical bytes.
void append_json_scalar(std::string& out, const Json& value, bool ascii);
void append_json_string(std::string& out, std::string_view text, bool ascii);

// Numbers are written by float_text (2.0, 1e-05, 1e+16); NaN and infinities as NaN, Infinity,
// -Infinity. Inside texts: \" \\ \b \f \n \r \t, other characters below U+0020 as \u00XX;
// the slash is not escaped. Bytes of a text that are not valid UTF-8 are copied unchanged by
// the writers that keep non-ASCII characters; the ASCII writer keeps the unit of an encoded
// unpaired surrogate (\udXXX) and writes any other such bytes as \ufffd, so its output stays
// ASCII.

}  // namespace ztr_vellum::platform
