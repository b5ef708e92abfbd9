// The codec names and the checks that both systems share; each system's decoders are in
// encodings_posix.cpp and encodings_win.cpp.
#include "platform/encodings.hpp"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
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

// A codec name in the form that the tables below use: lower case, each run of characters other
// than letters, digits and "." as one "-" (none at either end), and the usual other names of a
// codec replaced by its own. So "UTF_16LE", "utf-16-le" and "Utf 16 LE" all name "utf-16-le".
std::string normalized_name(std::string_view encoding) {
  std::string name;
  bool separator = false;
  for (char c : encoding) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '.') {
      separator = true;
      continue;
    }
    if (separator && !name.empty()) name += '-';
    separator = false;
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  struct Alias {
    std::string_view codec;
    std::initializer_list<std::string_view> names;
  };
  static const Alias kAliases[] = {
      {"utf-8", {"utf8", "u8", "utf", "cp65001", "utf8-ucs2", "utf8-ucs4"}},
      {"utf-8-sig", {"utf8-sig"}},
      {"utf-16", {"utf16", "u16"}},
      {"utf-16-le", {"utf-16le", "unicodelittleunmarked"}},
      {"utf-16-be", {"utf-16be", "unicodebigunmarked"}},
      {"utf-32", {"utf32", "u32"}},
      {"utf-32-le", {"utf-32le"}},
      {"utf-32-be", {"utf-32be"}},
      {"ascii", {"us-ascii", "646", "us", "cp367", "ibm367", "csascii", "iso646-us", "iso-ir-6",
                 "ansi-x3.4-1968", "ansi-x3-4-1968", "ansi-x3.4-1986", "iso-646.irv-1991"}},
      {"latin-1", {"latin1", "latin", "l1", "iso-8859-1", "iso8859-1", "8859", "cp819", "ibm819",
                   "iso-ir-100", "csisolatin1", "iso-8859-1-1987"}},
      {"gb2312", {"euc-cn", "euccn", "eucgb2312-cn", "gb2312-1980", "gb2312-80", "iso-ir-58",
                  "chinese", "csiso58gb231280"}},
      {"gbk", {"cp936", "936", "ms936"}},
      {"gb18030", {"gb18030-2000"}},
      {"mbcs", {"dbcs"}},
  };
  for (const Alias& alias : kAliases) {
    for (std::string_view other : alias.names) {
      if (name == other) return std::string(alias.codec);
    }
  }
  // Windows code pages: "windows-1252" and "1252" are "cp1252".
  std::string_view digits = name;
  if (digits.substr(0, 8) == "windows-") digits.remove_prefix(8);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    return "cp" + std::string(digits);
  }
  return name;
}

// UTF-16 and UTF-32 in either byte order, with a byte-order mark ("utf-16", "utf-32": little
// endian, as on the systems the program serves) or without one. nullopt for any other codec.
std::optional<std::string> encode_utf16_or_32(std::string_view utf8_text, std::string_view codec) {
  int width = 0;
  bool big_endian = false;
  bool mark = false;
  if (codec == "utf-16" || codec == "utf-16-le" || codec == "utf-16-be") width = 2;
  if (codec == "utf-32" || codec == "utf-32-le" || codec == "utf-32-be") width = 4;
  if (width == 0) return std::nullopt;
  big_endian = codec.size() > 6 && codec.substr(codec.size() - 2) == "be";
  mark = codec.size() == 6;
  std::string out;
  auto put = [&](std::uint32_t unit, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = 8 * (big_endian ? bytes - 1 - i : i);
      out += static_cast<char>((unit >> shift) & 0xFF);
    }
  };
  if (mark) put(0xFEFF, width);
  for (char32_t cp : utf8_to_u32(utf8_text)) {
    if (width == 4) {
      put(cp, 4);
    } else if (cp >= 0x10000) {
      put(0xD800 + ((cp - 0x10000) >> 10), 2);
      put(0xDC00 + ((cp - 0x10000) & 0x3FF), 2);
    } else {
      put(cp, 2);
    }
  }
  return out;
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
  if (name.empty()) throw InvalidValueError("unknown encoding: " + std::string(encoding));
  if (auto utf = encode_utf16_or_32(utf8_text, name)) return *utf;
  if (name == "utf-8") return std::string(utf8_text);
  if (name == "utf-8-sig") return std::string(kBom) + std::string(utf8_text);
  if (name == "ascii") return ascii_replacing(utf8_text);
  return encodings_os::encode_system(utf8_text, name, encoding);
}

}  // namespace ztr_vellum::platform
