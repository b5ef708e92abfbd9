#include "platform/encodings.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <optional>

#include "platform/errors.hpp"
#include "platform/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace ztr_vellum::platform {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string byte_hex(unsigned char byte) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%02x", static_cast<unsigned>(byte));
  return buffer;
}

[[noreturn]] void fail_decode(std::string_view encoding, std::string_view bytes, std::size_t position,
                              std::string_view reason) {
  std::string message = "'" + std::string(encoding) + "' codec can't decode byte " +
                        byte_hex(static_cast<unsigned char>(bytes[position])) + " in position " +
                        std::to_string(position) + ": " + std::string(reason);
  throw DecodeError(message);
}

// Length of the character whose first byte is at `i`, in the byte structure of GBK (one or two
// bytes) or, with `four_byte`, of GB 18030 (a lead byte and a digit start a four-byte sequence).
std::size_t gb_char_length(std::string_view bytes, std::size_t i, bool four_byte) {
  auto byte = static_cast<unsigned char>(bytes[i]);
  if (byte < 0x81 || byte > 0xFE) return 1;
  if (four_byte && i + 1 < bytes.size()) {
    auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second >= 0x30 && second <= 0x39) return 4;
  }
  return 2;
}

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

[[maybe_unused]] std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  std::size_t n = 1;
  while (i + n < text.size() && n < 4 && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) {
    ++n;
  }
  return n;
}

#ifdef _WIN32

// The GB decoders all read through code page 936 (GBK) or 54936 (GB 18030); "gb2312" is code
// page 936 limited to the cells that GB 2312 assigns. Code page 20936 is not used: it is not
// installed on every system (Wine has none).
enum class Codec { gb2312, gbk, gb18030, ansi };

Codec codec_of(std::string_view encoding) {
  if (encoding == "gb2312") return Codec::gb2312;
  if (encoding == "gbk") return Codec::gbk;
  if (encoding == "gb18030") return Codec::gb18030;
  return Codec::ansi;
}

std::optional<UINT> code_page_of(std::string_view encoding) {
  if (encoding == "gb2312" || encoding == "gbk") return 936u;
  if (encoding == "gb18030") return 54936u;
  if (encoding == "mbcs") return GetACP();  // resolved now: CP_UTF8 needs its own handling
  return std::nullopt;
}

// The cells of GB 2312 in EUC-CN form: rows 1-9 (lead A1-A9, partly filled) and 16-87 (lead
// B0-F7; row 55 ends at F9). Code page 936 decodes all of them and, in the same byte range,
// also the GBK additions (small Roman numerals A2A1-A2AA, vertical forms in row 6, extra
// pinyin in row 8) and the user-defined rows AA-AF and F8-FE, which GB 2312 does not have.
bool is_gb2312_cell(unsigned char lead, unsigned char trail) {
  struct Span {
    unsigned char first, last;
  };
  struct Row {
    unsigned char lead;
    Span spans[3];
  };
  static constexpr Row kPartRows[] = {
      {0xA1, {{0xA1, 0xFE}, {0, 0}, {0, 0}}},
      {0xA2, {{0xB1, 0xE2}, {0xE5, 0xEE}, {0xF1, 0xFC}}},
      {0xA3, {{0xA1, 0xFE}, {0, 0}, {0, 0}}},
      {0xA4, {{0xA1, 0xF3}, {0, 0}, {0, 0}}},
      {0xA5, {{0xA1, 0xF6}, {0, 0}, {0, 0}}},
      {0xA6, {{0xA1, 0xB8}, {0xC1, 0xD8}, {0, 0}}},
      {0xA7, {{0xA1, 0xC1}, {0xD1, 0xF1}, {0, 0}}},
      {0xA8, {{0xA1, 0xBA}, {0xC5, 0xE9}, {0, 0}}},
      {0xA9, {{0xA4, 0xEF}, {0, 0}, {0, 0}}},
  };
  if (trail < 0xA1 || trail > 0xFE) return false;
  if (lead >= 0xB0 && lead <= 0xF7) return lead != 0xD7 || trail <= 0xF9;
  for (const Row& row : kPartRows) {
    if (row.lead != lead) continue;
    for (const Span& span : row.spans) {
      if (span.first != 0 && trail >= span.first && trail <= span.last) return true;
    }
    return false;
  }
  return false;
}

// Code page 936 maps the user-defined cells of GBK (rows AA-AF and F8-FE, A140-A7A0 and a few
// more) into the private use area. They are no GBK characters, and GBK decoders elsewhere refuse
// them: a text holding one is not GBK.
bool is_private_use(wchar_t unit) { return unit >= 0xE000 && unit <= 0xF8FF; }

std::string wide_to_utf8(std::wstring_view wide, std::string_view encoding) {
  if (wide.empty()) return {};
  // WC_ERR_INVALID_CHARS: a broken surrogate fails instead of becoming U+FFFD.
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                              static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    throw DecodeError("'" + std::string(encoding) + "' codec can't decode: the text is no valid Unicode");
  }
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                      out.data(), n, nullptr, nullptr);
  return out;
}

// Strict conversion: MB_ERR_INVALID_CHARS makes an invalid sequence fail the call instead of
// turning into U+FFFD or a default character.
bool decodes_in(UINT code_page, std::string_view bytes, std::wstring* out) {
  if (bytes.empty()) {
    if (out) out->clear();
    return true;
  }
  int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(),
                              static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return false;
  if (out) {
    out->assign(static_cast<std::size_t>(n), L'\0');
    n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(),
                            static_cast<int>(bytes.size()), out->data(), n);
    if (n <= 0) return false;
    out->resize(static_cast<std::size_t>(n));
  }
  return true;
}

// Length of the character that starts at `i` in the byte structure of the codec.
std::size_t char_length(Codec codec, UINT code_page, std::string_view bytes, std::size_t i) {
  auto byte = static_cast<unsigned char>(bytes[i]);
  switch (codec) {
    case Codec::gb2312:
      return (byte >= 0xA1 && byte <= 0xFE) ? 2 : 1;
    case Codec::gbk:
      return gb_char_length(bytes, i, false);
    case Codec::gb18030:
      return gb_char_length(bytes, i, true);
    case Codec::ansi:
      break;
  }
  if (code_page == CP_UTF8) {
    if (byte >= 0xC2 && byte <= 0xDF) return 2;
    if (byte >= 0xE0 && byte <= 0xEF) return 3;
    if (byte >= 0xF0 && byte <= 0xF4) return 4;
    return 1;
  }
  return IsDBCSLeadByteEx(code_page, byte) ? 2 : 1;
}

// Whether the codec takes the one character `bytes`.
bool takes_char(Codec codec, UINT code_page, std::string_view bytes) {
  auto lead = static_cast<unsigned char>(bytes[0]);
  if (codec == Codec::gb2312) {
    if (lead < 0x80) return bytes.size() == 1;
    return bytes.size() == 2 && is_gb2312_cell(lead, static_cast<unsigned char>(bytes[1]));
  }
  if (codec != Codec::ansi && bytes.size() == 1 && lead == 0x80) return false;
  std::wstring wide;
  if (!decodes_in(code_page, bytes, &wide)) return false;
  if (codec == Codec::gbk) {
    for (wchar_t unit : wide) {
      if (is_private_use(unit)) return false;
    }
  }
  return true;
}

// Whether a text that code page 936 decoded as a whole may still hold characters the codec
// refuses, and so needs the walk character by character.
bool needs_walk(Codec codec, std::string_view bytes, std::wstring_view wide) {
  if (codec == Codec::gb2312) {
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
  }
  if (codec == Codec::gbk) {
    for (wchar_t unit : wide) {
      if (is_private_use(unit)) return true;
    }
  }
  return false;
}

std::string decode_code_page(std::string_view bytes, std::string_view encoding) {
  const Codec codec = codec_of(encoding);
  const UINT code_page = *code_page_of(encoding);
  if (!IsValidCodePage(code_page)) {
    throw DecodeError("'" + std::string(encoding) + "' codec can't decode: no decoder for code page " +
                      std::to_string(code_page) + " on this system");
  }
  std::wstring wide;
  const bool whole = decodes_in(code_page, bytes, &wide);
  if (whole && !needs_walk(codec, bytes, wide)) return wide_to_utf8(wide, encoding);
  // The system does not say where a conversion stopped, and some refusals are ours: find the
  // first character that fails on its own.
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = char_length(codec, code_page, bytes, i);
    if (i + length > bytes.size()) fail_decode(encoding, bytes, i, "incomplete multibyte sequence");
    if (!takes_char(codec, code_page, bytes.substr(i, length))) {
      fail_decode(encoding, bytes, i, "illegal multibyte sequence");
    }
    i += length;
  }
  if (whole) return wide_to_utf8(wide, encoding);
  throw DecodeError("'" + std::string(encoding) + "' codec can't decode: illegal multibyte sequence");
}

// Encodes one UTF-16 character (one unit or a surrogate pair); nullopt when the code page has
// no bytes for it.
std::optional<std::string> encode_char(Codec codec, UINT code_page, const wchar_t* units, int count) {
  char buffer[16];
  int n = 0;
  if (code_page == 54936u) {
    // GB 18030 holds every character; the API takes neither flags nor a default character here.
    n = WideCharToMultiByte(code_page, 0, units, count, buffer, sizeof buffer, nullptr, nullptr);
  } else {
    // No best fit: a character without its own bytes must not turn into a look-alike.
    BOOL used_default = FALSE;
    n = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, units, count, buffer, sizeof buffer,
                            "?", &used_default);
    if (used_default) return std::nullopt;
  }
  if (n <= 0) return std::nullopt;
  std::string bytes(buffer, static_cast<std::size_t>(n));
  if (codec == Codec::gb2312 && !takes_char(codec, code_page, bytes)) return std::nullopt;
  if (codec == Codec::gbk && is_private_use(units[0])) return std::nullopt;
  return bytes;
}

std::string encode_code_page(std::string_view utf8_text, std::string_view encoding, UINT code_page) {
  if (code_page == CP_UTF8) return std::string(utf8_text);
  if (!IsValidCodePage(code_page)) {
    throw InvalidValueError("unknown encoding: " + std::string(encoding) + " (no code page " +
                            std::to_string(code_page) + " on this system)");
  }
  const Codec codec = codec_of(encoding);
  std::string out;
  for (char32_t cp : utf8_to_u32(utf8_text)) {
    // One character at a time, so that each unrepresentable one becomes exactly one "?".
    wchar_t units[2];
    int count = 1;
    if (cp >= 0x10000) {
      units[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      units[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      count = 2;
    } else {
      units[0] = static_cast<wchar_t>(cp);
    }
    if (auto bytes = encode_char(codec, code_page, units, count)) out += *bytes;
    else out += '?';
  }
  return out;
}

#else

struct IconvHandle {
  iconv_t handle;
  explicit IconvHandle(iconv_t h) : handle(h) {}
  ~IconvHandle() {
    if (handle != reinterpret_cast<iconv_t>(-1)) iconv_close(handle);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  bool ok() const { return handle != reinterpret_cast<iconv_t>(-1); }
};

std::optional<std::string_view> iconv_name_of(std::string_view encoding) {
  if (encoding == "gb2312") return "EUC-CN";
  if (encoding == "gbk") return "GBK";
  if (encoding == "gb18030") return "GB18030";
  return std::nullopt;
}

std::string decode_iconv(std::string_view bytes, std::string_view encoding,
                         std::string_view iconv_name) {
  IconvHandle converter(iconv_open("UTF-8", std::string(iconv_name).c_str()));
  if (!converter.ok() && iconv_name == "EUC-CN") {
    converter.handle = iconv_open("UTF-8", "GB2312");
  }
  if (!converter.ok()) {
    throw DecodeError("'" + std::string(encoding) + "' codec can't decode: no decoder for " +
                      std::string(iconv_name) + " on this system");
  }
  std::string out;
  char buffer[16384];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dest = buffer;
    std::size_t dest_left = sizeof buffer;
    std::size_t rc = iconv(converter.handle, &in, &in_left, &dest, &dest_left);
    out.append(buffer, static_cast<std::size_t>(dest - buffer));
    if (rc == static_cast<std::size_t>(-1)) {
      int code = errno;
      if (code == E2BIG) continue;
      auto position = static_cast<std::size_t>(in - bytes.data());
      if (code == EINVAL) fail_decode(encoding, bytes, position, "incomplete multibyte sequence");
      fail_decode(encoding, bytes, position, "illegal multibyte sequence");
    }
  }
  // Flush any shift state (none for these encodings, but harmless).
  char* dest = buffer;
  std::size_t dest_left = sizeof buffer;
  iconv(converter.handle, nullptr, nullptr, &dest, &dest_left);
  out.append(buffer, static_cast<std::size_t>(dest - buffer));
  return out;
}

std::string encode_iconv(std::string_view utf8_text, std::string_view encoding) {
  IconvHandle converter(iconv_open(std::string(encoding).c_str(), "UTF-8"));
  if (!converter.ok()) {
    throw InvalidValueError("unknown encoding: " + std::string(encoding));
  }
  std::string out;
  char buffer[16384];
  char* in = const_cast<char*>(utf8_text.data());
  std::size_t in_left = utf8_text.size();
  while (in_left > 0) {
    char* dest = buffer;
    std::size_t dest_left = sizeof buffer;
    std::size_t rc = iconv(converter.handle, &in, &in_left, &dest, &dest_left);
    out.append(buffer, static_cast<std::size_t>(dest - buffer));
    if (rc == static_cast<std::size_t>(-1)) {
      int code = errno;
      if (code == E2BIG) continue;
      // A character the target cannot hold (or a broken sequence): one "?" for it, go on.
      auto position = static_cast<std::size_t>(in - utf8_text.data());
      std::size_t skip = utf8_sequence_length(utf8_text, position);
      out += '?';
      in += skip;
      in_left -= skip;
    }
  }
  char* dest = buffer;
  std::size_t dest_left = sizeof buffer;
  iconv(converter.handle, nullptr, nullptr, &dest, &dest_left);
  out.append(buffer, static_cast<std::size_t>(dest - buffer));
  return out;
}

#endif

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
#ifndef _WIN32
    if (name == "mbcs") {
      throw DecodeError("'mbcs' codec can't decode: no ANSI code page on this platform");
    }
#endif
    auto decode = [&](std::string_view part) {
#ifdef _WIN32
      return decode_code_page(part, name);
#else
      return decode_iconv(part, name, *iconv_name_of(name));
#endif
    };
    if (name == "gbk" || name == "gb18030") {
      if (auto position = lone_0x80(bytes, name == "gb18030")) {
        decode(bytes.substr(0, *position));  // an earlier fault is reported first
        fail_decode(name, bytes, *position, "illegal multibyte sequence");
      }
    }
    return decode(bytes);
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
#ifdef _WIN32
  if (auto code_page = code_page_of(name)) return encode_code_page(utf8_text, name, *code_page);
  if (name == "latin-1") return encode_code_page(utf8_text, name, 28591u);
  if (name.size() > 2 && name.substr(0, 2) == "cp" &&
      name.find_first_not_of("0123456789", 2) == std::string::npos && name.size() <= 7) {
    return encode_code_page(utf8_text, name, static_cast<UINT>(std::stoul(name.substr(2))));
  }
  throw InvalidValueError("unknown encoding: " + std::string(encoding));
#else
  if (name == "mbcs") throw InvalidValueError("unknown encoding: mbcs (no ANSI code page here)");
  if (auto iconv_name = iconv_name_of(name)) return encode_iconv(utf8_text, *iconv_name);
  if (name == "latin-1") return encode_iconv(utf8_text, "ISO-8859-1");
  std::string upper;
  for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return encode_iconv(utf8_text, upper);
#endif
}

}  // namespace ztr_vellum::platform
