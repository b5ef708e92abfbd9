#include "platform/encodings.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/errors.hpp"
#include "platform/text.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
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

// glibc (and the Windows code page 936) read a single 0x80 byte as the euro sign, an extension
// of the GBK table. Strict GBK has no single-byte character there. Returns the position of the
// first such lead byte, walking the one- and two-byte structure of GBK.
std::optional<std::size_t> lone_gbk_0x80(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == 0x80) return i;
    i += (byte >= 0x81 && byte <= 0xFE) ? 2 : 1;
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

std::optional<UINT> code_page_of(std::string_view encoding) {
  if (encoding == "gb2312") return 20936u;
  if (encoding == "gbk") return 936u;
  if (encoding == "gb18030") return 54936u;
  if (encoding == "mbcs") return static_cast<UINT>(CP_ACP);
  return std::nullopt;
}

std::string wide_to_utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

bool decodes_in(UINT code_page, std::string_view bytes, std::wstring* out) {
  if (bytes.empty()) {
    if (out) out->clear();
    return true;
  }
  int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(),
                              static_cast<int>(bytes.size()), nullptr, 0);
  if (n == 0) return false;
  if (out) {
    out->assign(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(),
                        static_cast<int>(bytes.size()), out->data(), n);
  }
  return true;
}

// Length of the character that starts at `i` in the byte structure of the code page.
std::size_t char_length(UINT code_page, std::string_view bytes, std::size_t i) {
  auto byte = static_cast<unsigned char>(bytes[i]);
  bool lead = byte >= 0x81 && byte <= 0xFE;
  if (code_page == 54936u && lead && i + 1 < bytes.size()) {
    auto second = static_cast<unsigned char>(bytes[i + 1]);
    return (second >= 0x30 && second <= 0x39) ? 4 : 2;
  }
  if (code_page == 54936u || code_page == 936u || code_page == 20936u) return lead ? 2 : 1;
  return IsDBCSLeadByteEx(code_page, byte) ? 2 : 1;
}

std::string decode_code_page(std::string_view bytes, std::string_view encoding, UINT code_page) {
  std::wstring wide;
  if (decodes_in(code_page, bytes, &wide)) return wide_to_utf8(wide);
  // The API does not say where it stopped: find the first character that fails on its own.
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = char_length(code_page, bytes, i);
    if (i + length > bytes.size()) fail_decode(encoding, bytes, i, "incomplete multibyte sequence");
    if (!decodes_in(code_page, bytes.substr(i, length), nullptr)) {
      fail_decode(encoding, bytes, i, "illegal multibyte sequence");
    }
    i += length;
  }
  throw DecodeError("'" + std::string(encoding) + "' codec can't decode: illegal multibyte sequence");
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
#ifndef _WIN32
    if (name == "mbcs") {
      throw DecodeError("'mbcs' codec can't decode: no ANSI code page on this platform");
    }
#endif
    auto decode = [&](std::string_view part) {
#ifdef _WIN32
      return decode_code_page(part, name, *code_page_of(name));
#else
      return decode_iconv(part, name, *iconv_name_of(name));
#endif
    };
    if (name == "gbk") {
      if (auto position = lone_gbk_0x80(bytes)) {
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
  if (name == "utf-8") return std::string(utf8_text);
  if (name == "utf-8-sig") return std::string(kBom) + std::string(utf8_text);
  if (name == "ascii") return ascii_replacing(utf8_text);
#ifdef _WIN32
  UINT code_page = 0;
  if (auto cp = code_page_of(name)) code_page = *cp;
  else if (name == "latin-1" || name == "latin1" || name == "iso-8859-1") code_page = 28591;
  else throw InvalidValueError("unknown encoding: " + std::string(encoding));
  std::u32string text = utf8_to_u32(utf8_text);
  std::string out;
  for (char32_t cp : text) {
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
    char buffer[16];
    BOOL used_default = FALSE;
    bool no_default = code_page == 54936u;
    int n = WideCharToMultiByte(code_page, no_default ? 0 : WC_NO_BEST_FIT_CHARS, units, count,
                                buffer, sizeof buffer, no_default ? nullptr : "?",
                                no_default ? nullptr : &used_default);
    if (n <= 0) out += '?';
    else out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
#else
  if (name == "mbcs") throw InvalidValueError("unknown encoding: mbcs (no ANSI code page here)");
  if (auto iconv_name = iconv_name_of(name)) return encode_iconv(utf8_text, *iconv_name);
  if (name == "latin-1" || name == "latin1") return encode_iconv(utf8_text, "ISO-8859-1");
  std::string upper;
  for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return encode_iconv(utf8_text, upper);
#endif
}

}  // namespace ztr_vellum::platform
