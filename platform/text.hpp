#pragma once
// The system's text rules over JSON values and UTF-8 texts. Three different renderings of a
// value exist and are never merged:
//   text_form    - the plain text of a value ("None", "True", "2.0", display form for containers)
//   text_rule    - "" for an empty value, else its text_form
//   display_form - the quoted, escaped form used inside messages (['p3', 'p7'], {'a': 1})
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace ztr_vellum::platform {

// Empty: null, false, the number 0 (0.0 and -0.0 too, and a float literal that reads as zero),
// "", [] and {}. NaN is not empty.
bool is_empty(const Json& value);

// Text form of a value (see above). Strings are returned unchanged; integers of any size (wide
// ones too, platform/json) are their decimal digits; a float literal (platform/json) is the
// double it reads as ("inf", "0.0").
std::string text_form(const Json& value);

// "" when the value is empty, else text_form(value).
std::string text_rule(const Json& value);

// Display form: texts in quotes with escapes, arrays as [a, b], objects as {'k': v},
// numbers and literals as in text_form. Non-printable characters (categories Cc, Cf, Cs, Co,
// Cn, Zl, Zp, and Zs other than U+0020) are written \xNN, \uNNNN or \UNNNNNNNN; bytes of a
// text that do not decode as UTF-8 are written \xNN each.
std::string display_form(const Json& value);

// Shortest round-trip digits of a double, laid out as the system writes numbers everywhere:
// at least one digit after the point (2.0), exponent form below 1e-4 and from 1e16
// (1e-05, 1e+16, 1.5e+300). Non-finite values give "inf", "-inf" and "nan".
std::string float_text(double value);

// Trimming: removes at both ends every character of the white-space set (Zs, or bidirectional
// class WS, B or S; not U+200B). is_blank: trims to nothing. Trimming stops at bytes that do
// not decode as UTF-8; they are kept.
std::string trim(std::string_view text);
bool is_blank(std::string_view text);
bool is_white_space(char32_t cp);

// Full Unicode lower-case mapping (root locale). A text that is not valid UTF-8 is returned
// unchanged.
std::string lower(std::string_view text);
// Equal when compared with A-Z folded to a-z; other bytes must match exactly (header names,
// host names).
bool ascii_iequal(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix`, A-Z and a-z taken as the same.
bool starts_with_icase(std::string_view text, std::string_view prefix);
// `text` with A-Z mapped to a-z and every other byte kept (schemes, host names, header values).
std::string ascii_lower(std::string_view text);

// Masking secrets (a sign-in token, an authorisation code, a proof-key verifier) in what came
// from outside the system: a service's reason, an answer's body, a request a service quotes back.
// The rule: a text (a member name too) that equals a secret is replaced whole by mask(secret),
// whatever the secret's length; inside a longer text only secrets of kQuotedSecretMinLength code
// points and more are looked for, since a shorter one turns up by chance in ordinary words and
// masking it there would rewrite texts that hold no secret. Each secret is looked for in every
// spelling in which a service may quote a request, since encoders differ in what they leave plain:
// each byte as it is or as %XX (" " also as "+"), each character also JSON-escaped (\" \\ \/ \b
// \f \n \r \t, or \uXXXX, a surrogate pair above U+FFFF), in any mix, hex digits in either case;
// only "%" and "\\", which may stand as themselves where an escape begins, are read one way
// throughout a spelling (plain or escaped), as an encoder writes them.
// Longer secrets go first, so that a secret holding another is masked whole; empty secrets are
// passed over. Callers mask the outside part of a message before they put it behind the system's
// own text, which is never passed through.
inline constexpr std::size_t kQuotedSecretMinLength = 8;
using SecretMask = std::function<std::string(const std::string& secret)>;
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets,
                         const SecretMask& mask);
// A copy of `value` with every text in it and every member name masked by the rule above.
Json mask_secrets_in(const Json& value, const std::vector<std::string>& secrets, const SecretMask& mask);

// The strict number reader: optional blanks, optional sign, digits (any Unicode decimal digit)
// with single underscores between digits, optional fraction, optional exponent, or
// inf/infinity/nan in any case; optional blanks. Anything else ("10x", "0x10", "", "1__0")
// gives nullopt. Out-of-range magnitudes give +-inf or +-0.
std::optional<double> parse_number(std::string_view text);

// UTF-8 helpers. Validation is strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// Throws DecodeError ("'utf-8' codec can't decode byte 0x.. in position N: ...") when invalid.
void require_utf8(std::string_view bytes);
// Decodes valid UTF-8 (throws DecodeError when invalid).
std::u32string utf8_to_u32(std::string_view bytes);
std::string u32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);
// Encodes `cp` as it is, a lone surrogate included (three bytes), for texts that must keep an
// undecodable unit instead of replacing it; append_utf8 replaces such values with U+FFFD.
void append_utf8_as_is(std::string& out, char32_t cp);
// Number of code points of a valid UTF-8 text.
std::size_t code_point_count(std::string_view text);
// Decodes UTF-8 leniently: every ill-formed sequence (maximal subpart) becomes one U+FFFD.
std::string utf8_replacing_invalid(std::string_view bytes);
// The first `count` code points of a valid UTF-8 text (all of it when it is shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

namespace detail {
enum class Utf8Fault { none, invalid_start, invalid_continuation, unexpected_end };
// One decoding step at `pos` (< bytes.size()): the code point and the sequence length, or the
// fault and the length of the ill-formed subpart (at least 1).
struct Utf8Step {
  char32_t cp;
  std::size_t length;
  Utf8Fault fault;
};
Utf8Step decode_utf8_step(std::string_view bytes, std::size_t pos) noexcept;
}  // namespace detail

}  // namespace ztr_vellum::platform
