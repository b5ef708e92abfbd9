// The decoders over iconv.
#ifndef _WIN32
#include <iconv.h>

#include <cerrno>
#include <optional>

#include "platform/encodings_os.hpp"
#include "platform/errors.hpp"

namespace ztr_vellum::platform::encodings_os {

namespace {

// Counts the byte at i and up to three continuation bytes after it, without checking the lead
// byte: E2 82 AC 41 gives 3. The result is at least 1 and never runs past the text, so a caller
// that skips by it always advances.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  std::size_t n = 1;
  while (i + n < text.size() && n < 4 && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) {
    ++n;
  }
  return n;
}

// Owns one conversion descriptor and closes it on every exit, exceptions included. Copying is
// deleted because two owners would close the same descriptor twice. iconv_open reports failure as
// -1, not null.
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
    // A second name for the same codec. The failed handle holds nothing to close, so it can simply
    // be overwritten.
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
    // iconv moves in and in_left past what it converted, so the next turn resumes there with an
    // empty buffer.
    std::size_t rc = iconv(converter.handle, &in, &in_left, &dest, &dest_left);
    // Appended before the result is checked, since a call that stops early has still written valid
    // output.
    out.append(buffer, static_cast<std::size_t>(dest - buffer));
    if (rc == static_cast<std::size_t>(-1)) {
      int code = errno;
      // The buffer is full, which is no fault of the input.
      if (code == E2BIG) continue;
      // On an error iconv leaves in at the start of the sequence it refused, so the difference is
      // the byte position to report.
      auto position = static_cast<std::size_t>(in - bytes.data());
      // EINVAL means the input ends in the middle of a character.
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

// Same loop as decode_iconv, but a refused character is replaced instead of ending the conversion.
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
      // If the target refuses the euro sign in "a€b", iconv stops at position 1, three bytes are
      // skipped and the result is "a?b". The skip cannot exceed in_left, so the subtraction below
      // does not wrap.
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


}  // namespace

// Apart from "mbcs", the name must be one that iconv_name_of knows, since its result is
// dereferenced unchecked; decode_text passes no others.
std::string decode_system(std::string_view bytes, std::string_view name) {
  if (name == "mbcs") {
    throw DecodeError("'mbcs' codec can't decode: no ANSI code page on this platform");
  }
  return decode_iconv(bytes, name, *iconv_name_of(name));
}

std::string encode_system(std::string_view utf8_text, std::string_view name, std::string_view encoding) {
  (void)encoding;
  if (name == "mbcs") throw InvalidValueError("unknown encoding: mbcs (no ANSI code page here)");
  // The GB codecs and Latin-1 have iconv names that differ from the normalised ones, so they are
  // matched before the general rule.
  if (auto iconv_name = iconv_name_of(name)) return encode_iconv(utf8_text, *iconv_name);
  if (name == "latin-1") return encode_iconv(utf8_text, "ISO-8859-1");
  // Any other name goes to iconv in upper case, "cp1252" as "CP1252"; one that iconv does not know
  // makes encode_iconv throw InvalidValueError.
  std::string upper;
  for (char c : name) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return encode_iconv(utf8_text, upper);
}

}  // namespace ztr_vellum::platform::encodings_os
#endif
