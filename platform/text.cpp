// Text rules over JSON values and UTF-8 texts: empty values, the three renderings of a value,
// float text, trimming, lowering, the strict number reader and the UTF-8 helpers.
#include "platform/text.hpp"
#include "platform/unicode.hpp"


#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/errors.hpp"

namespace ztr_vellum::platform {

namespace detail {

// One step of UTF-8 decoding at `pos`, following the maximal-subpart rule: an ill-formed
// sequence covers the longest prefix that could have started a well-formed one.
Utf8Step decode_utf8_step(std::string_view bytes, std::size_t pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const unsigned char b0 = p[pos];
  if (b0 < 0x80) return {b0, 1, Utf8Fault::none};
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, Utf8Fault::invalid_start};
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= n) return {0, i - pos, Utf8Fault::unexpected_end};
    const unsigned char b = p[i];
    if (b < lo || b > hi) return {0, i - pos, Utf8Fault::invalid_continuation};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, Utf8Fault::none};
}

}  // namespace detail

namespace {

using detail::decode_utf8_step;
using detail::Utf8Fault;

const char kHex[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

bool is_printable(char32_t cp) {
  if (cp == 0x20) return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  using unicode::GeneralCategory;
  switch (unicode::general_category(cp)) {
    case GeneralCategory::control:
    case GeneralCategory::format:
    case GeneralCategory::surrogate:
    case GeneralCategory::private_use:
    case GeneralCategory::unassigned:
    case GeneralCategory::line_separator:
    case GeneralCategory::paragraph_separator:
    case GeneralCategory::space_separator:
      return false;
    default:
      return true;
  }
}

void append_escaped_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x100) {
    out += "\\x";
    append_hex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    append_hex(out, cp, 4);
  } else {
    out += "\\U";
    append_hex(out, cp, 8);
  }
}

void append_display_text(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  out += quote;
  for (std::size_t i = 0; i < text.size();) {
    const auto step = decode_utf8_step(text, i);
    if (step.fault != Utf8Fault::none) {
      // Bytes that do not decode are shown byte by byte; they cannot be shown as characters.
      for (std::size_t k = 0; k < step.length; ++k) {
        append_escaped_code_point(out, static_cast<unsigned char>(text[i + k]));
      }
      i += step.length;
      continue;
    }
    const char32_t cp = step.cp;
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (is_printable(cp)) {
      out.append(text.data() + i, step.length);
    } else {
      append_escaped_code_point(out, cp);
    }
    i += step.length;
  }
  out += quote;
}

void append_display(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      append_display_text(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_display(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_display_text(out, key);
        out += ": ";
        append_display(out, item);
      }
      out += '}';
      return;
    }
    default:
      out += text_form(value);
      return;
  }
}

std::string_view trim_view(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const auto step = decode_utf8_step(text.substr(0, end), begin);
    if (step.fault != Utf8Fault::none || !is_white_space(step.cp)) break;
    begin += step.length;
  }
  while (end > begin) {
    // Find the start of the last sequence (at most 4 bytes back) and check that it decodes
    // exactly up to `end`.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto step = decode_utf8_step(text.substr(0, end), start);
    if (step.fault != Utf8Fault::none || start + step.length != end || !is_white_space(step.cp)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Digits with single underscores between digits. Appends the digits to `out` and returns the
// position after them, or npos when the run is malformed (an underscore not between digits).
// Returns `pos` unchanged when there is no digit at `pos`.
std::size_t scan_digit_groups(std::string_view s, std::size_t pos, std::string& out) {
  std::size_t i = pos;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return pos;
  while (i < s.size()) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      out += c;
      ++i;
    } else if (c == '_') {
      if (i + 1 >= s.size() || s[i + 1] < '0' || s[i + 1] > '9') return std::string_view::npos;
      ++i;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    case Json::value_t::binary:
      // A wide integer is never 0; a float literal is empty where it reads as zero.
      if (is_float_literal(value)) return number_as_double(value) == 0.0;
      return !is_wide_integer(value) && value.get_binary().empty();
    case Json::value_t::discarded:
      return true;
  }
  return true;
}

std::string text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return integer_text(value);
    case Json::value_t::number_float:
      return float_text(value.get<double>());
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::array:
    case Json::value_t::object:
      return display_form(value);
    case Json::value_t::binary:
      if (is_wide_integer(value)) return integer_text(value);
      if (is_float_literal(value)) return float_text(number_as_double(value));
      break;
    case Json::value_t::discarded:
      break;
  }
  throw TypeError("a value of this kind has no text form");
}

std::string text_rule(const Json& value) { return is_empty(value) ? std::string() : text_form(value); }

std::string display_form(const Json& value) {
  std::string out;
  append_display(out, value);
  return out;
}

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 64> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
  // sci is "[-]d[.ddd]e[+-]XX".
  std::string out;
  out.reserve(32);
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  digits.reserve(20);
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 2, sci.data() + sci.size(), exponent);
  if (sci[e_pos + 1] == '-') exponent = -exponent;
  const int n = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent + 1 >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

bool is_white_space(char32_t cp) {
  if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

bool is_blank(std::string_view text) { return trim_view(text).empty(); }

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequal(text.substr(0, prefix.size()), prefix);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

struct MaskedSecret {
  std::string secret;
  std::string masked;  // what stands there instead
  bool quoted_inside;  // looked for inside longer texts too
};

// The escape `text` holds at `at` for the byte or character of `secret` at `i`, and how many bytes
// of `secret` it stands for (0: none). Hex digits may be in either case.
std::size_t escaped_here(std::string_view text, std::size_t at, std::string_view secret, std::size_t i,
                         std::size_t& escape_length) {
  const char c = secret[i];
  std::string escape;
  std::size_t covered = 1;
  if (text[at] == '%') {
    escape = "%";
    append_hex(escape, static_cast<unsigned char>(c), 2);
  } else if (text[at] == '+') {
    escape = c == ' ' ? "+" : "";
  } else if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] != 'u') {
    // Pairs: a character and the letter that follows a backslash for it.
    static constexpr std::string_view kShort = "\"\"\\\\//\bb\ff\nn\rr\tt";
    for (std::size_t k = 0; k < kShort.size(); k += 2) {
      if (kShort[k] == c) escape = {'\\', kShort[k + 1]};
    }
  } else if (text[at] == '\\') {
    const auto step = decode_utf8_step(secret, i);
    if (step.fault != detail::Utf8Fault::none) return 0;
    covered = step.length;
    const char32_t cp = step.cp;
    if (cp < 0x10000) {
      escape = "\\u";
      append_hex(escape, cp, 4);
    } else {
      escape = "\\u";
      append_hex(escape, 0xD800 + ((cp - 0x10000) >> 10), 4);
      escape += "\\u";
      append_hex(escape, 0xDC00 + ((cp - 0x10000) & 0x3FF), 4);
    }
  }
  if (escape.empty() || !ascii_iequal(text.substr(at, escape.size()), escape)) return 0;
  escape_length = escape.size();
  return covered;
}

// How a spelling writes the two characters that may stand as themselves where an escape begins:
// an encoder writes every "%" of a text one way (as itself, or escaped) and every "\\" one way.
struct AmbiguousReading {
  bool percent_plain;
  bool backslash_plain;
};

// Where a spelling of `secret` that starts at `at` in `text` ends, or npos; with `whole`, only a
// spelling that ends where the text ends. Every other character stands as itself or escaped,
// which never both fit at one place, so the reading is a single pass.
std::size_t spelling_end(std::string_view text, std::size_t at, std::string_view secret, bool whole,
                         AmbiguousReading reading) {
  for (std::size_t i = 0; i < secret.size();) {
    if (at >= text.size()) return std::string::npos;
    const char c = secret[i];
    const bool plain_only = (c == '%' && reading.percent_plain) || (c == '\\' && reading.backslash_plain);
    const bool escaped_only = (c == '%' || c == '\\') && !plain_only;
    std::size_t escape_length = 0;
    if (!escaped_only && text[at] == c) {
      ++at;
      ++i;
    } else if (const std::size_t covered = plain_only ? 0 : escaped_here(text, at, secret, i, escape_length);
               covered != 0) {
      at += escape_length;
      i += covered;
    } else {
      return std::string::npos;
    }
  }
  return whole && at != text.size() ? std::string::npos : at;
}

// The longest spelling of `secret` at `at` under any of the readings of "%" and "\\".
std::size_t spelling_end(std::string_view text, std::size_t at, std::string_view secret, bool whole) {
  std::size_t longest = std::string::npos;
  for (const AmbiguousReading reading : {AmbiguousReading{true, true}, AmbiguousReading{true, false},
                                         AmbiguousReading{false, true}, AmbiguousReading{false, false}}) {
    const std::size_t end = spelling_end(text, at, secret, whole, reading);
    if (end != std::string::npos && (longest == std::string::npos || end > longest)) longest = end;
  }
  return longest;
}

std::vector<MaskedSecret> masked_secrets(const std::vector<std::string>& secrets, const SecretMask& mask) {
  std::vector<MaskedSecret> forms;
  for (const std::string& secret : secrets) {
    const bool known = std::any_of(forms.begin(), forms.end(),
                                   [&](const MaskedSecret& f) { return f.secret == secret; });
    if (secret.empty() || known) continue;
    const bool inside = (is_valid_utf8(secret) ? code_point_count(secret) : secret.size()) >=
                        kQuotedSecretMinLength;
    forms.push_back({secret, mask(secret), inside});
  }
  std::stable_sort(forms.begin(), forms.end(), [](const MaskedSecret& a, const MaskedSecret& b) {
    return a.secret.size() > b.secret.size();
  });
  return forms;
}

std::string masked_with(std::string text, const std::vector<MaskedSecret>& forms) {
  for (const MaskedSecret& form : forms) {
    if (spelling_end(text, 0, form.secret, true) != std::string::npos) return form.masked;
  }
  for (const MaskedSecret& form : forms) {
    if (!form.quoted_inside) continue;
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = spelling_end(text, at, form.secret, false);
      if (end == std::string::npos) {
        out += text[at++];
      } else {
        out += form.masked;
        at = end;
      }
    }
    text = std::move(out);
  }
  return text;
}

Json masked_with(const Json& value, const std::vector<MaskedSecret>& forms) {
  if (value.is_string()) return masked_with(value.get<std::string>(), forms);
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(masked_with(item, forms));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[masked_with(it.key(), forms)] = masked_with(it.value(), forms);
    }
    return out;
  }
  return value;
}

}  // namespace

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets,
                         const SecretMask& mask) {
  if (secrets.empty()) return text;
  return masked_with(std::move(text), masked_secrets(secrets, mask));
}

Json mask_secrets_in(const Json& value, const std::vector<std::string>& secrets, const SecretMask& mask) {
  if (secrets.empty()) return value;
  return masked_with(value, masked_secrets(secrets, mask));
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  bool ascii = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  if (!is_valid_utf8(text)) return std::string(text);
  return unicode::lower_utf8(text);
}

std::optional<double> parse_number(std::string_view text) {
  std::string_view s = trim_view(text);
  if (s.empty()) return std::nullopt;
  // Decimal digits of other scripts (U+FF11 and the like) read as their ASCII digits.
  std::string ascii_digits;
  if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    ascii_digits.reserve(s.size());
    for (std::size_t k = 0; k < s.size();) {
      const auto step = decode_utf8_step(s, k);
      if (step.fault != Utf8Fault::none) return std::nullopt;
      if (step.cp < 0x80) {
        ascii_digits += static_cast<char>(step.cp);
      } else if (const int digit = unicode::decimal_digit_value(step.cp); digit >= 0) {
        ascii_digits += static_cast<char>('0' + digit);
      } else {
        return std::nullopt;
      }
      k += step.length;
    }
    s = ascii_digits;
  }
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    ++i;
  }
  const std::string_view word = s.substr(i);
  if (ascii_iequal(word, "inf") || ascii_iequal(word, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequal(word, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  std::string clean;
  clean.reserve(s.size());
  const std::size_t int_begin = clean.size();
  std::size_t next = scan_digit_groups(s, i, clean);
  if (next == std::string_view::npos) return std::nullopt;
  const bool has_int = next != i;
  const std::size_t int_digits = clean.size() - int_begin;
  i = next;
  bool has_frac = false;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    clean += '.';
    ++i;
    const std::size_t before = clean.size();
    next = scan_digit_groups(s, i, clean);
    if (next == std::string_view::npos) return std::nullopt;
    has_frac = next != i;
    frac_digits = clean.size() - before;
    i = next;
  }
  if (!has_int && !has_frac) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += 'e';
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      clean += s[i];
      ++i;
    }
    const std::size_t before = clean.size();
    next = scan_digit_groups(s, i, clean);
    if (next == std::string_view::npos || next == i) return std::nullopt;
    for (std::size_t k = before; k < clean.size(); ++k) {
      if (exponent < 1'000'000'000LL) exponent = exponent * 10 + (clean[k] - '0');
    }
    if (exp_negative) exponent = -exponent;
    i = next;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0.0;
  const auto r = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude of the text: the
    // position of its first significant digit plus the exponent.
    long long magnitude = 0;
    bool found = false;
    const std::size_t frac_begin = int_begin + int_digits + 1;
    for (std::size_t k = int_begin; k < int_begin + int_digits; ++k) {
      if (clean[k] != '0') {
        magnitude = static_cast<long long>(int_begin + int_digits - k);
        found = true;
        break;
      }
    }
    if (!found) {
      for (std::size_t k = 0; k < frac_digits; ++k) {
        if (clean[frac_begin + k] != '0') {
          magnitude = -static_cast<long long>(k);
          found = true;
          break;
        }
      }
    }
    const bool overflow = found && magnitude + exponent > 0;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto step = decode_utf8_step(bytes, i);
    if (step.fault != Utf8Fault::none) return false;
    i += step.length;
  }
  return true;
}

void require_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto step = decode_utf8_step(bytes, i);
    if (step.fault == Utf8Fault::none) {
      i += step.length;
      continue;
    }
    std::string message = "'utf-8' codec can't decode ";
    if (step.length == 1) {
      message += "byte 0x";
      append_hex(message, static_cast<unsigned char>(bytes[i]), 2);
      message += " in position " + std::to_string(i);
    } else {
      message += "bytes in position " + std::to_string(i) + "-" + std::to_string(i + step.length - 1);
    }
    switch (step.fault) {
      case Utf8Fault::invalid_start:
        message += ": invalid start byte";
        break;
      case Utf8Fault::invalid_continuation:
        message += ": invalid continuation byte";
        break;
      default:
        message += ": unexpected end of data";
        break;
    }
    throw DecodeError(message);
  }
}

std::u32string utf8_to_u32(std::string_view bytes) {
  require_utf8(bytes);
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto step = decode_utf8_step(bytes, i);
    out += step.cp;
    i += step.length;
  }
  return out;
}

std::string utf8_replacing_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto step = decode_utf8_step(bytes, i);
    if (step.fault == Utf8Fault::none) {
      out.append(bytes.data() + i, step.length);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t cp : text) append_utf8(out, cp);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  append_utf8_as_is(out, cp);
}

void append_utf8_as_is(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace ztr_vellum::platform
