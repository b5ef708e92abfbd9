// The decoders over the Windows code pages.
#ifdef _WIN32
#include <windows.h>

#include <optional>

#include "platform/encodings_os.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::platform::encodings_os {

namespace {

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


}  // namespace

std::string decode_system(std::string_view bytes, std::string_view name) {
  return decode_code_page(bytes, name);
}

std::string encode_system(std::string_view utf8_text, std::string_view name, std::string_view encoding) {
  if (auto code_page = code_page_of(name)) return encode_code_page(utf8_text, name, *code_page);
  if (name == "latin-1") return encode_code_page(utf8_text, name, 28591u);
  if (name.size() > 2 && name.substr(0, 2) == "cp" &&
      name.find_first_not_of("0123456789", 2) == std::string::npos && name.size() <= 7) {
    return encode_code_page(utf8_text, name, static_cast<UINT>(std::stoul(std::string(name.substr(2)))));
  }
  throw InvalidValueError("unknown encoding: " + std::string(encoding));
}

}  // namespace ztr_vellum::platform::encodings_os
#endif
