// The system's JSON reader and writers over nlohmann::ordered_json values.
//
// The reader is iterative (an explicit stack of open containers), so deep nesting can never
// exhaust the call stack while reading; its depth limit keeps what it gives within reach of the
// recursive walkers over its values (platform/json.hpp).
#include "platform/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::platform {

namespace {

// The reader hands this to fail() as a plain C string, so it has to outlive every throw; a
// namespace constant does.
const std::string kTooDeep = "Nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels";
// Objects with more members than this get a hash index for the duplicate-key check.
constexpr std::size_t kIndexThreshold = 16;

const char kHex[] = "0123456789abcdef";

// Subtypes of the binary values that hold number literals as text: wide integers ("ztint" in
// ASCII) and literals no double holds ("ztflt").
constexpr std::uint64_t kWideIntegerSubtype = 0x7a74696e74ULL;
constexpr std::uint64_t kFloatLiteralSubtype = 0x7a74666c74ULL;

// The characters are copied into the value, so a kept literal does not depend on the parsed text
// staying alive.
Json kept_literal(std::string_view text, std::uint64_t subtype) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), subtype);
}

Json wide_integer(std::string_view digits) { return kept_literal(digits, kWideIntegerSubtype); }

// The type test comes first because get_binary() throws on a value that is not binary, which would
// end the program from a noexcept function. Binary values with another subtype, or none, are not
// number literals.
bool has_subtype(const Json& value, std::uint64_t subtype) noexcept {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == subtype;
}

// Precondition: `value` is binary. The view points into `value`, so it must not outlast it or a
// change to it.
std::string_view kept_text(const Json& value) {
  const auto& bytes = value.get_binary();
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works in one pass with pos_ as the only cursor: each step starts at pos_ and leaves it just past
// what it took, and any error leaves by way of fail(). The reader holds only a view, so the
// caller's text must stay alive until read() returns.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Json read() {
    if (s_.size() >= 3 && s_.compare(0, 3, "\xEF\xBB\xBF") == 0) fail("Unexpected byte-order mark", 0);
    skip_space();
    Json value = read_all();
    skip_space();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return value;
  }

 private:
  struct Frame {
    Json value;  // the open array or object
    // Name of the member whose value is being read; insert_member() uses it once that value is
    // complete.
    std::string key;
    // Maps a key to its position in the object. Stays empty until the object holds kIndexThreshold
    // members and another arrives. Positions stay valid because members are only appended or
    // overwritten in place, never removed.
    std::unordered_map<std::string, std::size_t> index;
  };

  [[noreturn]] void fail(const char* what, std::size_t byte_pos) const {
    const std::string_view before = s_.substr(0, byte_pos);
    const std::size_t char_pos = code_point_count(before);
    std::size_t line = 1;
    std::size_t column = char_pos + 1;
    const std::size_t last_break = before.rfind('\n');
    if (last_break != std::string_view::npos) {
      line += static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
      // The count up to the break leaves out the break itself, which is what makes the column
      // start at 1.
      column = char_pos - code_point_count(before.substr(0, last_break));
    }
    throw JsonDecodeError(std::string(what) + ": line " + std::to_string(line) + " column " +
                          std::to_string(column) + " (char " + std::to_string(char_pos) + ")");
  }

  void skip_space() {
    while (pos_ < s_.size() && is_json_space(s_[pos_])) ++pos_;
  }

  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

  // compare() shortens the range to what is left of the text, so a cut-off "nul" simply does not
  // match. It throws if pos_ is past the end, so callers check that first.
  bool literal(std::string_view word) const { return s_.compare(pos_, word.size(), word) == 0; }

  // The outer loop starts one value; the inner loop hands a finished value to its container and
  // climbs as long as containers close. For [1,{"a":2}] the array is pushed, 1 is appended, the
  // object is pushed with key "a", 2 completes it, the object becomes `value` and goes into the
  // array, and the array is then returned.
  Json read_all() {
    std::vector<Frame> stack;
    Json value;
    for (;;) {
      // A value starts here.
      skip_space();
      // The stack holds the containers already open, so exactly kMaxJsonNesting levels are
      // accepted and the next opening bracket is refused, even for an empty container.
      if ((at('{') || at('[')) && stack.size() >= kMaxJsonNesting) fail(kTooDeep.c_str(), pos_);
      if (at('{')) {
        ++pos_;
        skip_space();
        // Only here, right after the opening brace, may an object close without a member. After a
        // comma read_key() demands a quote, so {"a":1,} is refused; the array branch works the
        // same way, and [1,] fails in read_scalar().
        if (at('}')) {
          ++pos_;
          value = Json::object();
        } else {
          push(stack, Json::object());
          // The first key is read before looping back, so an object's frame has its key set
          // whenever a value is about to start.
          read_key(stack.back());
          continue;
        }
      } else if (at('[')) {
        ++pos_;
        skip_space();
        if (at(']')) {
          ++pos_;
          value = Json::array();
        } else {
          push(stack, Json::array());
          continue;
        }
      } else {
        value = read_scalar();
      }
      // A value is complete: hand it to the open containers, closing as many as end here.
      for (;;) {
        // The only way out of the loops: nothing is open, so the finished value is the whole
        // document. What follows it is checked by read().
        if (stack.empty()) return value;
        // This reference dies with pop_back() and may move with a later push, so it is used only
        // within this round.
        Frame& frame = stack.back();
        skip_space();
        if (frame.value.is_array()) {
          frame.value.get_ref<Json::array_t&>().push_back(std::move(value));
          if (at(']')) {
            ++pos_;
            // The container must be moved out before pop_back() destroys its frame.
            value = std::move(frame.value);
            stack.pop_back();
            continue;
          }
          if (!at(',')) fail("Expecting ',' delimiter", pos_);
          ++pos_;
          break;
        }
        // Has to run before read_key() below overwrites the key this value belongs to.
        insert_member(frame, std::move(value));
        if (at('}')) {
          ++pos_;
          value = std::move(frame.value);
          stack.pop_back();
          continue;
        }
        if (!at(',')) fail("Expecting ',' delimiter", pos_);
        ++pos_;
        skip_space();
        read_key(frame);
        break;
      }
    }
  }

  static void push(std::vector<Frame>& stack, Json container) {
    stack.push_back(Frame{std::move(container), std::string(), {}});
  }

  void read_key(Frame& frame) {
    if (!at('"')) fail("Expecting property name enclosed in double quotes", pos_);
    // read_string() appends, and after a duplicate member the previous name is still here, since
    // only append_member() takes it away.
    frame.key.clear();
    read_string(frame.key);
    skip_space();
    if (!at(':')) fail("Expecting ':' delimiter", pos_);
    ++pos_;
  }

  // The last value of a repeated key wins but keeps the first one's place: {"a":1,"b":2,"a":3}
  // gives a = 3, then b = 2.
  static void insert_member(Frame& frame, Json value) {
    auto& members = frame.value.get_ref<Json::object_t&>();
    if (members.size() < kIndexThreshold) {
      for (auto& member : members) {
        if (member.first == frame.key) {
          member.second = std::move(value);
          return;
        }
      }
    } else {
      // First insertion past the threshold: the members found by scanning so far are entered once,
      // and from then on each new key is entered as it is appended.
      if (frame.index.empty()) {
        std::size_t i = 0;
        for (const auto& member : members) frame.index.emplace(member.first, i++);
      }
      // members.size() is the position append_member() is about to give the new member. For a
      // known key emplace() changes nothing and `it` leads to the existing position.
      const auto [it, inserted] = frame.index.emplace(frame.key, members.size());
      if (!inserted) {
        (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
        return;
      }
    }
    // This may move the members to new storage, which is why the index holds positions and not
    // pointers.
    append_member(members, std::move(frame.key), std::move(value));
  }

  Json read_scalar() {
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    const char c = s_[pos_];
    switch (c) {
      case '"': {
        std::string text;
        read_string(text);
        return Json(std::move(text));
      }
      case 'n':
        if (literal("null")) {
          pos_ += 4;
          return Json(nullptr);
        }
        break;
      case 't':
        if (literal("true")) {
          pos_ += 4;
          return Json(true);
        }
        break;
      case 'f':
        if (literal("false")) {
          pos_ += 5;
          return Json(false);
        }
        break;
      // NaN, Infinity and -Infinity are accepted although JSON has no such numbers;
      // dump_one_line() writes these same words.
      case 'N':
        if (literal("NaN")) {
          pos_ += 3;
          return Json(std::numeric_limits<double>::quiet_NaN());
        }
        break;
      case 'I':
        if (literal("Infinity")) {
          pos_ += 8;
          return Json(std::numeric_limits<double>::infinity());
        }
        break;
      case '-':
        // Tested before read_number(), which would reject a minus sign with no digit after it.
        if (s_.compare(pos_, 9, "-Infinity") == 0) {
          pos_ += 9;
          return Json(-std::numeric_limits<double>::infinity());
        }
        return read_number();
      default:
        if (c >= '0' && c <= '9') return read_number();
        break;
    }
    fail("Expecting value", pos_);
  }

  bool digit_at(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; a part that does not match in full is
  // left for the caller to reject.
  Json read_number() {
    const std::size_t start = pos_;
    std::size_t i = pos_;
    if (s_[i] == '-') ++i;
    if (!digit_at(i)) fail("Expecting value", start);
    // A leading zero ends the integer part. From "012" only "0" is taken; the rest then fails as
    // extra data or, inside a container, as a missing comma.
    if (s_[i] == '0') {
      ++i;
    } else {
      while (digit_at(i)) ++i;
    }
    bool is_float = false;
    // The point is taken only with a digit behind it, so "1." yields the integer 1 and leaves the
    // point to be refused by the caller.
    if (i < s_.size() && s_[i] == '.' && digit_at(i + 1)) {
      is_float = true;
      i += 2;
      while (digit_at(i)) ++i;
    }
    // Marks where the exponent would begin, so that the zero test below does not look at exponent
    // digits.
    const std::size_t mantissa_end = i;
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      // A separate cursor, so that "1e+" with no digits leaves `i` in front of the 'e'.
      std::size_t j = i + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (digit_at(j)) {
        is_float = true;
        while (digit_at(j)) ++j;
        i = j;
      }
    }
    pos_ = i;
    const std::string_view text = s_.substr(start, i - start);
    if (!is_float) {
      // Signed is tried first, then unsigned for what lies above it: 9223372036854775807 is stored
      // signed, 9223372036854775808 unsigned, and 18446744073709551616 fits neither and is kept as
      // text.
      std::int64_t signed_value = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), signed_value);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(signed_value);
      if (text.front() != '-') {
        std::uint64_t unsigned_value = 0;
        auto u = std::from_chars(text.data(), text.data() + text.size(), unsigned_value);
        if (u.ec == std::errc() && u.ptr == text.data() + text.size()) return Json(unsigned_value);
      }
      // The literal has no leading zeros, so its text is already the one form of its value.
      return wide_integer(text);
    }
    // The strict number reader gives +-inf and +-0 for magnitudes beyond a double. Such a
    // literal keeps its text: as a double it would be written back as Infinity (no JSON) or 0.0
    // (another number).
    const auto number = parse_number(text);
    if (!number) fail("Expecting value", start);
    if (std::isinf(*number)) return kept_literal(text, kFloatLiteralSubtype);
    // Tells a true zero from an underflow by the mantissa: 0.0e5 has no nonzero digit and stays a
    // double, while 1e-400 has one and keeps its text.
    if (*number == 0.0) {
      const std::string_view mantissa = s_.substr(start, mantissa_end - start);
      if (mantissa.find_first_of("123456789") != std::string_view::npos) {
        return kept_literal(text, kFloatLiteralSubtype);
      }
    }
    return Json(*number);
  }

  // At an opening quote; appends the decoded text to `out` and moves past the closing quote.
  void read_string(std::string& out) {
    // Kept so that an unterminated string is reported at its opening quote and not at the end of
    // the text.
    const std::size_t begin = pos_;
    std::size_t i = pos_ + 1;
    const std::size_t n = s_.size();
    for (;;) {
      // Runs without a quote, backslash or control character are appended in one piece. Bytes from
      // 0x80 up pass through unexamined, which relies on the UTF-8 check in parse_json().
      std::size_t chunk = i;
      while (i < n) {
        const auto b = static_cast<unsigned char>(s_[i]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++i;
      }
      out.append(s_.data() + chunk, i - chunk);
      if (i >= n) fail("Unterminated string starting at", begin);
      const char c = s_[i];
      if (c == '"') {
        pos_ = i + 1;
        return;
      }
      if (c != '\\') fail("Invalid control character at", i);
      // An escape.
      if (i + 1 >= n) fail("Unterminated string starting at", begin);
      const char e = s_[i + 1];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // `i` is at the backslash, so i + 1 is the 'u', and the whole escape is 6 bytes long.
          char32_t unit = read_hex4(i + 1);
          i += 6;
          if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n && s_[i] == '\\' && s_[i + 1] == 'u') {
            const char32_t low = read_hex4(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
              i += 6;
              continue;
            }
          }
          // A lone surrogate cannot be held in UTF-8; append_utf8 writes U+FFFD for it.
          append_utf8(out, unit);
          continue;
        }
        default:
          fail("Invalid \\escape", i);
      }
      i += 2;
    }
  }

  // `u_pos` is the position of the 'u' of a \uXXXX escape.
  char32_t read_hex4(std::size_t u_pos) const {
    // Four hex digits and at least the closing quote must follow.
    if (u_pos + 5 >= s_.size()) fail("Invalid \\uXXXX escape", u_pos);
    char32_t unit = 0;
    // Each digit shifts the earlier ones up by four bits: "00e9" goes through 0, 0, 0xE to 0xE9.
    for (std::size_t k = 1; k <= 4; ++k) {
      const int h = hex_value(s_[u_pos + k]);
      if (h < 0) fail("Invalid \\uXXXX escape", u_pos);
      unit = (unit << 4) | static_cast<char32_t>(h);
    }
    return unit;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Writers

struct Layout {
  // The dump functions fill this struct by position. Swapping two of the flags would still compile
  // and would silently change what they write.
  bool indent;
  bool ascii;
  bool sort_keys;
  NonJsonNumber non_json;
};

// Writes only the low 16 bits; a code point above 0xFFFF must be split into two surrogates by the
// caller first.
void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Short escapes and \u00XX for the ASCII control range; returns false for a byte that needs none.
bool append_ascii_escape(std::string& out, unsigned char b, bool ascii) {
  switch (b) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\b':
      out += "\\b";
      return true;
    case '\f':
      out += "\\f";
      return true;
    default:
      if (b < 0x20 || (ascii && b == 0x7F)) {
        append_u_escape(out, b);
        return true;
      }
      return false;
  }
}

// Without `ascii`, bytes from 0x80 up never stop the scan, so they are written as they stand, even
// if they are not well-formed UTF-8. Decoding happens only in ASCII mode.
void write_string(std::string& out, std::string_view text, bool ascii) {
  out += '"';
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t chunk = i;
    while (i < n) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b == '"' || b == '\\' || b < 0x20 || (ascii && b >= 0x7F)) break;
      ++i;
    }
    out.append(text.data() + chunk, i - chunk);
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      // The result can be ignored: each byte below 0x80 that stops the scan above is one this
      // function escapes.
      append_ascii_escape(out, b, ascii);
      ++i;
      continue;
    }
    // ASCII mode, a non-ASCII sequence.
    const auto step = detail::decode_utf8_step(text, i);
    if (step.fault == detail::Utf8Fault::none) {
      const char32_t cp = step.cp;
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      i += step.length;
      continue;
    }
    // A surrogate in its 3-byte form (as generalised UTF-8 holds unpaired UTF-16 units) keeps
    // its unit; any other ill-formed sequence is written as U+FFFD.
    if (b == 0xED && i + 2 < n && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0xA0 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xC0) == 0x80) {
      // The bytes ED A0 80 give 0xD000 | (0x20 << 6) | 0 = 0xD800.
      const std::uint32_t unit = 0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                                 (static_cast<unsigned char>(text[i + 2]) & 0x3F);
      append_u_escape(out, unit);
      i += 3;
      continue;
    }
    append_u_escape(out, 0xFFFD);
    // The loop moves on only if the decoder reports a length of at least 1 for a fault too.
    i += step.length;
  }
  out += '"';
}

// Precondition: is_integer(value). The 32 bytes are ample, as the longest 64-bit integer takes 20
// characters with its sign, so the result of to_chars needs no error check.
void append_integer(std::string& out, const Json& value) {
  if (is_wide_integer(value)) {
    out += kept_text(value);
    return;
  }
  std::array<char, 32> buf{};
  const auto r = value.is_number_unsigned()
                     ? std::to_chars(buf.data(), buf.data() + buf.size(), value.get<std::uint64_t>())
                     : std::to_chars(buf.data(), buf.data() + buf.size(), value.get<std::int64_t>());
  out.append(buf.data(), r.ptr);
}

void append_line_break(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

// The writers keep their own stack of open containers instead of recursing: a value built in
// memory may nest deeper than the reader takes, and a recursive writer would run out of a
// thread's stack on such a value (a Windows thread has 1-2 MiB).
struct OpenContainer {
  // Members in writing order (key null for array items).
  std::vector<std::pair<const std::string*, const Json*>> entries;
  // Index of the next entry to write; the container closes when it reaches the number of entries.
  std::size_t next = 0;
  bool object = false;
};

// Writes a scalar or an empty container whole; opens any other container on the stack.
void begin_value(std::string& out, const Json& value, const Layout& layout, std::vector<OpenContainer>& stack) {
  switch (value.type()) {
    case Json::value_t::array: {
      const auto& items = value.get_ref<const Json::array_t&>();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      OpenContainer open;
      open.entries.reserve(items.size());
      // Only pointers are gathered, so nothing is copied, but the value must not change while it
      // is being written.
      for (const auto& item : items) open.entries.emplace_back(nullptr, &item);
      stack.push_back(std::move(open));
      return;
    }
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      OpenContainer open;
      open.object = true;
      open.entries.reserve(members.size());
      for (const auto& member : members) open.entries.emplace_back(&member.first, &member.second);
      if (layout.sort_keys) {
        // Keys compare byte by byte, which for UTF-8 is code point order. Being stable, the sort
        // keeps equal keys in their stored order. It rearranges the pointers only, not the object.
        std::stable_sort(open.entries.begin(), open.entries.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      stack.push_back(std::move(open));
      return;
    }
    default:
      append_json_scalar(out, value, layout.ascii, layout.non_json);
      return;
  }
}

// Each round writes one entry of the innermost container or closes it. For [1,[2]] on one line:
// "[" opens, "1" is written, ", [" opens the inner array, then come "2", "]" and "]".
std::string write(const Json& value, const Layout& layout) {
  std::string out;
  out.reserve(256);
  std::vector<OpenContainer> stack;
  begin_value(out, value, layout, stack);
  while (!stack.empty()) {
    OpenContainer& open = stack.back();
    if (open.next == open.entries.size()) {
      // Read before pop_back(), which destroys what `open` refers to. Popping first also puts the
      // closing bracket at the indentation of the line that opened the container.
      const bool object = open.object;
      stack.pop_back();
      if (layout.indent) append_line_break(out, stack.size());
      out += object ? '}' : ']';
      continue;
    }
    // The pair of pointers is copied, so both survive begin_value() moving the stack, and `next`
    // has advanced before anything is pushed.
    const auto [key, item] = open.entries[open.next++];
    // `next` is already past this entry, so 1 means the first one, which takes no comma. With
    // indentation a line break follows the comma, so no space is written.
    if (open.next > 1) out += layout.indent ? "," : ", ";
    if (layout.indent) append_line_break(out, stack.size());
    if (key != nullptr) {
      write_string(out, *key, layout.ascii);
      out += ": ";
    }
    begin_value(out, *item, layout, stack);  // may push: `open` is not used after this
  }
  return out;
}

}  // namespace

bool is_wide_integer(const Json& value) noexcept { return has_subtype(value, kWideIntegerSubtype); }

// is_number_integer() is true for unsigned values as well, so this covers all three forms in which
// an integer is held.
bool is_integer(const Json& value) noexcept { return value.is_number_integer() || is_wide_integer(value); }

bool is_float_literal(const Json& value) noexcept { return has_subtype(value, kFloatLiteralSubtype); }

bool is_float(const Json& value) noexcept { return value.is_number_float() || is_float_literal(value); }

bool is_number(const Json& value) noexcept {
  return value.is_number() || is_wide_integer(value) || is_float_literal(value);
}

// The library would call a kept literal "binary"; messages should name it as the number it stands
// for.
const char* type_name(const Json& value) noexcept {
  return is_wide_integer(value) || is_float_literal(value) ? "number" : value.type_name();
}

// Brings the text to one form before storing it, so equal wide integers have equal bytes: "-007"
// becomes -7 and "-0" becomes 0. A plus sign, spaces or a lone "-" throw InvalidValueError.
Json integer_from_text(std::string_view literal) {
  std::string_view digits = literal;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // The empty test is needed because all_of() is true for no characters at all.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw InvalidValueError("not a decimal integer: '" + std::string(literal) + "'");
  }
  const std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
  const std::string text = (negative && digits != "0" ? "-" : "") + std::string(digits);
  std::int64_t signed_value = 0;
  const char* end = text.data() + text.size();
  if (auto r = std::from_chars(text.data(), end, signed_value); r.ec == std::errc() && r.ptr == end) {
    return Json(signed_value);
  }
  std::uint64_t unsigned_value = 0;
  if (auto r = std::from_chars(text.data(), end, unsigned_value); !negative && r.ec == std::errc() && r.ptr == end) {
    return Json(unsigned_value);
  }
  return wide_integer(text);
}

std::string integer_text(const Json& value) {
  if (!is_integer(value)) throw TypeError("a value of this kind is no integer");
  std::string out;
  append_integer(out, value);
  return out;
}

// Clamps to the signed 64-bit range, so 18446744073709551615 gives the largest int64. Gives
// nullopt for anything that is not an integer, floats with a whole value included.
std::optional<std::int64_t> saturated_integer(const Json& value) noexcept {
  // Must come before the is_number_integer() test, which also accepts unsigned values and would
  // turn the large ones negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return u > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (is_wide_integer(value)) {
    // A wide integer lies outside both 64-bit ranges, so its sign alone decides which limit
    // applies.
    return kept_text(value).front() == '-' ? std::numeric_limits<std::int64_t>::min()
                                             : std::numeric_limits<std::int64_t>::max();
  }
  return std::nullopt;
}

// The two kinds of kept literal differ when out of range: 1e400 comes back as infinity, while an
// integer of 400 digits throws std::overflow_error. A value that is no number throws TypeError.
double number_as_double(const Json& value) {
  if (value.is_number()) return value.get<double>();
  const bool wide = is_wide_integer(value);
  if (!wide && !is_float_literal(value)) throw TypeError("a value of this kind is no number");
  const std::optional<double> d = parse_number(kept_text(value));
  if (!d) throw TypeError("a value of this kind is no number");  // never: the reader checked it
  if (wide && std::isinf(*d)) throw std::overflow_error("int too large to convert to float");
  return *d;
}

// False counts as zero; null, strings and containers do not. A wide integer cannot be zero, so it
// falls through to the last line and gives false.
bool equals_zero(const Json& value) {
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 0;
  if (value.is_number_integer()) return value.get<std::int64_t>() == 0;
  return is_float(value) && number_as_double(value) == 0.0;
}

void append_json_string(std::string& out, std::string_view text, bool ascii) { write_string(out, text, ascii); }

void append_json_scalar(std::string& out, const Json& value, bool ascii, NonJsonNumber non_json) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      append_integer(out, value);
      return;
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // Comes first so that NaN and both infinities become null when the output has to be strict
      // JSON.
      if (!std::isfinite(d) && non_json == NonJsonNumber::null) {
        out += "null";
      } else if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
      } else {
        out += float_text(d);
      }
      return;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>(), ascii);
      return;
    case Json::value_t::binary:
      // Kept literals go out character for character, so a number no 64-bit integer or double can
      // hold survives reading and writing unchanged. Other binary values end in the throw below.
      if (is_wide_integer(value) || is_float_literal(value)) {
        out += kept_text(value);
        return;
      }
      break;
    case Json::value_t::array:
    case Json::value_t::object:
      // An empty container is written whole, as the writers write it; any other is no scalar.
      if (value.empty()) {
        out += value.is_array() ? "[]" : "{}";
        return;
      }
      throw TypeError("a container is no JSON scalar");
    case Json::value_t::discarded:
      break;
  }
  throw TypeError("a value of this kind cannot be written as JSON");
}

Json parse_json(std::string_view text) {
  // Runs before the reader, which copies string bytes from 0x80 up without looking at them.
  require_utf8(text);
  return Reader(text).read();
}

std::string dump_one_line(const Json& value) {
  // Non-finite doubles are written as NaN, Infinity or -Infinity, which parse_json() reads back
  // but strict JSON readers refuse. The other three dump functions write null instead.
  return write(value, {false, false, false, NonJsonNumber::literal});
}

std::string dump_ascii_indented(const Json& value) {
  return write(value, {true, true, false, NonJsonNumber::null});
}

std::string dump_indented(const Json& value) { return write(value, {true, false, false, NonJsonNumber::null}); }

// Keys are sorted at every level, so objects that differ only in member order give the same text.
// No line break is added at the end.
std::string dump_json_line(const Json& value) { return write(value, {false, false, true, NonJsonNumber::null}); }

// Does not look for an existing member of the same name; a caller that needs unique keys must
// check first, as insert_member() does. Growth moves the storage, so references to members do not
// survive a call.
void append_member(Json::object_t& members, std::string key, Json value) {
  if (members.size() == members.capacity()) {
    // Grown by hand: std::vector would copy every member to the new place, values and all,
    // since a member's key is constant and so cannot be moved.
    Json::object_t grown;
    // Doubling keeps the cost per append constant on average: capacity goes 1, 2, 4, 8 and so on
    // when starting from empty.
    grown.reserve(members.empty() ? 1 : members.size() * 2);
    // The key is copied, being constant, but the value is moved, so a large subtree costs no more
    // than a small one.
    for (auto& member : members) grown.emplace_back(member.first, std::move(member.second));
    members.swap(grown);
  }
  members.emplace_back(std::move(key), std::move(value));
}

}  // namespace ztr_vellum::platform
