// The codec names and the checks that both systems share; each system's decoders are in
// encodings_posix.cpp and encodings_win.cpp.
#include "platform/encodings.hpp"

#include <cstdio>
#include <optional>

#include "platform/encodings_os.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::platform {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string byte_hex(unsigned char byte) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%02x", static_cast<unsigned>(byte));
  return buffer;
}

}  // namespace

namespace encodings_os {

[[noreturn]] void fail_decode(std::string_view encoding, std::string_view bytes, std::size_t position,
                              std::string_view reason) {
  std::string message = "'" + std::string(encoding) + "' codec can't decode byte " +
                        byte_hex(static_cast<unsigned char>(bytes[position])) + " in position " +
                        std::to_string(position) + ": " + std::string(reason);
  throw DecodeError(message);
}

std::size_t gb_char_length(std::string_view bytes, std::size_t i, bool four_byte) {
  auto byte = static_cast<unsigned char>(bytes[i]);
  if (byte < 0x81 || byte > 0xFE) return 1;
  if (four_byte && i + 1 < bytes.size()) {
    auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second >= 0x30 && second <= 0x39) return 4;
  }
  return 2;
}

}  // namespace encodings_os

using encodings_os::fail_decode;
using encodings_os::gb_char_length;

namespace {

// glibc and code page 936 read a single 0x80 byte as the euro sign, an extension of the GBK
// table; strict GBK and GB 18030 have no single-byte character there (glibc already refuses it
// for GB 18030, and what code page 54936 does with it is not pinned down, so both are checked).
// Returns the position of the first such byte in lead position.
std::optional<std::size_t> lone_0x80(std::string_view bytes, bool four_byte) {
  for (std::size_t i = 0; i < bytes.size(); i += gb_char_length(bytes, i, four_byte)) {
    if (static_cast<unsigned char>(bytes[i]) == 0x80) return i;
  }
  return std::nullopt;
}

std::string utf8_of(std::string_view bytes) {
  require_utf8(bytes);
  return std::string(bytes);
}

std::string ascii_replacing(std::string_view utf8_text) {
  std::string out;
  out.reserve(utf8_text.size());
  for (std::size_t i = 0; i < utf8_text.size();) {
    auto byte = static_cast<unsigned char>(utf8_text[i]);
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    // Skip one whole UTF-8 sequence (lead byte and its continuation bytes).
    ++i;
    while (i < utf8_text.size() && (static_cast<unsigned char>(utf8_text[i]) & 0xC0) == 0x80) ++i;
    out += '?';
  }
  return out;
}

// Lower case with "_" as "-", so "UTF_8" and "utf-8" name the same codec.
std::string normalized_name(std::string_view encoding) {
  std::string name;
  for (char c : encoding) {
    if (c >= 'A' && c <= 'Z') name += static_cast<char>(c - 'A' + 'a');
    else if (c == '_') name += '-';
    else name += c;
  }
  if (name == "utf8") name = "utf-8";
  if (name == "utf8-sig") name = "utf-8-sig";
  if (name == "us-ascii") name = "ascii";
  if (name == "euc-cn") name = "gb2312";
  return name;
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view encoding) {
  const std::string name = normalized_name(encoding);
  if (name == "utf-8") return utf8_of(bytes);
  if (name == "utf-8-sig") {
    if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
    return utf8_of(bytes);
  }
  if (name == "gb2312" || name == "gbk" || name == "gb18030" || name == "mbcs") {
    if (name == "gbk" || name == "gb18030") {
      if (auto position = lone_0x80(bytes, name == "gb18030")) {
        encodings_os::decode_system(bytes.substr(0, *position), name);  // an earlier fault is reported first
        fail_decode(name, bytes, *position, "illegal multibyte sequence");
      }
    }
    return encodings_os::decode_system(bytes, name);
  }
  throw InvalidValueError("unknown encoding: " + std::string(encoding));
}

std::string encode_text_replacing(std::string_view utf8_text, std::string_view encoding) {
  const std::string name = normalized_name(encoding);
  if (name == "utf-8") return std::string(utf8_text);
  if (name == "utf-8-sig") return std::string(kBom) + std::string(utf8_text);
  if (name == "ascii") return ascii_replacing(utf8_text);
  return encodings_os::encode_system(utf8_text, name, encoding);
}

}  // namespace ztr_vellum::platform
