// Character properties, lower-casing and NFKC on Windows.
#ifdef _WIN32
#include <windows.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "platform/unicode_fallback.hpp"

namespace ztr_vellum::platform::unicode {

// Windows: the system's ICU when it has one (icu.dll, Windows 10 1903 and later, a C API whose
// names carry no version suffix), else the tables built into the program and the system's own
// NFKC normalisation.
namespace {

// The few types of ICU's C API that the calls need, spelt out here: the program is built without
// ICU's headers and import library.
using IcuErrorCode = int;  // UErrorCode: 0 is success, negative values are warnings.
constexpr IcuErrorCode kIcuZeroError = 0;
constexpr IcuErrorCode kIcuBufferOverflowError = 15;
constexpr bool icu_failed(IcuErrorCode code) { return code > kIcuZeroError; }

struct SystemIcu {
  std::int8_t (*char_type)(std::int32_t) = nullptr;
  std::int32_t (*char_digit_value)(std::int32_t) = nullptr;
  std::int32_t (*to_lower)(std::int32_t) = nullptr;
  void* (*casemap_open)(const char*, std::uint32_t, IcuErrorCode*) = nullptr;
  void (*casemap_close)(void*) = nullptr;
  std::int32_t (*casemap_utf8_to_lower)(const void*, char*, std::int32_t, const char*, std::int32_t,
                                        IcuErrorCode*) = nullptr;
  const void* (*nfkc_instance)(IcuErrorCode*) = nullptr;
  std::int32_t (*normalize)(const void*, const wchar_t*, std::int32_t, wchar_t*, std::int32_t,
                            IcuErrorCode*) = nullptr;
  const char* (*error_name)(IcuErrorCode) = nullptr;
  bool usable = false;
};

template <typename Function>
bool bind_symbol(HMODULE module, const char* name, Function& target) {
  const FARPROC address = ::GetProcAddress(module, name);
  if (address == nullptr) return false;
  // Through the generic function type, so that the compiler takes the cast as intended.
  target = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
  return true;
}

// Loaded once for the life of the program, from the system folder only (never from the
// current or the program's folder).
const SystemIcu& system_icu() {
  static const SystemIcu icu = [] {
    SystemIcu s;
    const HMODULE module = ::LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return s;
    s.usable = bind_symbol(module, "u_charType", s.char_type) &&
               bind_symbol(module, "u_charDigitValue", s.char_digit_value) &&
               bind_symbol(module, "u_tolower", s.to_lower) &&
               bind_symbol(module, "ucasemap_open", s.casemap_open) &&
               bind_symbol(module, "ucasemap_close", s.casemap_close) &&
               bind_symbol(module, "ucasemap_utf8ToLower", s.casemap_utf8_to_lower) &&
               bind_symbol(module, "unorm2_getNFKCInstance", s.nfkc_instance) &&
               bind_symbol(module, "unorm2_normalize", s.normalize) &&
               bind_symbol(module, "u_errorName", s.error_name);
    if (!s.usable) {
      ::FreeLibrary(module);
      return SystemIcu{};
    }
    return s;
  }();
  return icu;
}

std::string icu_error_text(const SystemIcu& icu, IcuErrorCode code) {
  const char* name = icu.error_name(code);
  return name != nullptr ? std::string(name) : "error " + std::to_string(code);
}

// Code points to UTF-16, and UTF-16 back to UTF-8.
std::wstring to_utf16(std::u32string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return out;
}

std::string from_utf16(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto unit = static_cast<char32_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      const auto low = static_cast<char32_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, unit);  // a lone surrogate (never produced from valid input) becomes U+FFFD
  }
  return out;
}

// The longest NFKC expansion of one UTF-16 unit is 18 units (U+FDFA); texts are kept well below
// the limits of the int lengths of the system calls.
constexpr std::size_t kMaxNormaliseUnits = static_cast<std::size_t>(std::numeric_limits<int>::max() / 32);

std::string nfkc_with_icu(const SystemIcu& icu, std::string_view text) {
  const std::wstring source = to_utf16(utf8_to_u32(text));
  IcuErrorCode status = kIcuZeroError;
  const void* nfkc = icu.nfkc_instance(&status);
  if (icu_failed(status) || nfkc == nullptr) throw RuntimeError("Unicode normalisation is unavailable");
  std::wstring out(source.size() + 16, L'\0');
  const auto length = static_cast<std::int32_t>(source.size());
  std::int32_t needed =
      icu.normalize(nfkc, source.data(), length, out.data(), static_cast<std::int32_t>(out.size()), &status);
  if (status == kIcuBufferOverflowError) {
    status = kIcuZeroError;
    out.assign(static_cast<std::size_t>(needed), L'\0');
    needed = icu.normalize(nfkc, source.data(), length, out.data(), static_cast<std::int32_t>(out.size()), &status);
  }
  if (icu_failed(status)) throw RuntimeError("Unicode normalisation failed: " + icu_error_text(icu, status));
  out.resize(static_cast<std::size_t>(needed));
  return from_utf16(out);
}

std::string nfkc_segment_with_system(std::u32string_view segment) {
  if (segment.empty()) return {};
  const std::wstring source = to_utf16(segment);
  const auto length = static_cast<int>(source.size());
  int estimate = ::NormalizeString(NormalizationKC, source.data(), length, nullptr, 0);
  if (estimate <= 0) {
    throw RuntimeError("Unicode normalisation failed (Windows error " + std::to_string(::GetLastError()) + ")");
  }
  // The size asked for first is an estimate: grow while the system says it is too small.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::wstring out(static_cast<std::size_t>(estimate), L'\0');
    const int written = ::NormalizeString(NormalizationKC, source.data(), length, out.data(), estimate);
    if (written > 0) {
      out.resize(static_cast<std::size_t>(written));
      return from_utf16(out);
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER || written == 0) {
      throw RuntimeError("Unicode normalisation failed (Windows error " + std::to_string(error) + ")");
    }
    estimate = -written;
  }
  throw RuntimeError("Unicode normalisation failed (the result kept growing)");
}

// U+FDD0..U+FDEF and the last two code points of every plane.
constexpr bool is_noncharacter(char32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }

// The system refuses noncharacters, which NFKC keeps as they are: they neither decompose nor
// combine with their neighbours, so the text between them is normalised piece by piece and they
// are kept in place.
std::string nfkc_with_system(std::string_view text) {
  std::string out;
  std::u32string segment;
  for (const char32_t cp : utf8_to_u32(text)) {
    if (!is_noncharacter(cp)) {
      segment += cp;
      continue;
    }
    out += nfkc_segment_with_system(segment);
    segment.clear();
    append_utf8(out, cp);
  }
  out += nfkc_segment_with_system(segment);
  return out;
}

}  // namespace

GeneralCategory general_category(char32_t cp) {
  if (cp > 0x10FFFF) return GeneralCategory::unassigned;
  const SystemIcu& icu = system_icu();
  if (!icu.usable) return detail::fallback_general_category(cp);
  return static_cast<GeneralCategory>(icu.char_type(static_cast<std::int32_t>(cp)));
}

int decimal_digit_value(char32_t cp) {
  const SystemIcu& icu = system_icu();
  if (!icu.usable) return detail::fallback_decimal_digit_value(cp);
  if (general_category(cp) != GeneralCategory::decimal_digit_number) return -1;
  const std::int32_t digit = icu.char_digit_value(static_cast<std::int32_t>(cp));
  return digit >= 0 && digit <= 9 ? digit : -1;
}

char32_t simple_lower(char32_t cp) {
  if (cp > 0x10FFFF) return cp;
  const SystemIcu& icu = system_icu();
  if (!icu.usable) return detail::fallback_simple_lower(cp);
  return static_cast<char32_t>(icu.to_lower(static_cast<std::int32_t>(cp)));
}

std::string lower_utf8(std::string_view text) {
  const SystemIcu& icu = system_icu();
  if (!icu.usable) return detail::fallback_lower_utf8(text);
  if (!is_valid_utf8(text)) throw InvalidValueError("text to lower-case is not valid UTF-8");
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
    throw InvalidValueError("text too long to lower-case");
  }
  IcuErrorCode status = kIcuZeroError;
  void* const map = icu.casemap_open("", 0, &status);
  if (icu_failed(status) || map == nullptr) {
    throw RuntimeError("cannot lower-case text: " + icu_error_text(icu, status));
  }
  struct Closer {
    const SystemIcu& icu;
    void* map;
    ~Closer() { icu.casemap_close(map); }
  } closer{icu, map};
  std::string out(text.size() + 16, '\0');
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t needed = icu.casemap_utf8_to_lower(map, out.data(), static_cast<std::int32_t>(out.size()),
                                                  text.data(), length, &status);
  if (status == kIcuBufferOverflowError) {
    status = kIcuZeroError;
    out.assign(static_cast<std::size_t>(needed), '\0');
    needed = icu.casemap_utf8_to_lower(map, out.data(), static_cast<std::int32_t>(out.size()), text.data(), length,
                                       &status);
  }
  if (icu_failed(status)) throw RuntimeError("cannot lower-case text: " + icu_error_text(icu, status));
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

std::string nfkc_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) throw InvalidValueError("text to normalise is not valid UTF-8");
  if (text.empty()) return {};
  // A text never has more UTF-16 units than UTF-8 bytes.
  if (text.size() > kMaxNormaliseUnits) throw InvalidValueError("text too long to normalise");
  const SystemIcu& icu = system_icu();
  return icu.usable ? nfkc_with_icu(icu, text) : nfkc_with_system(text);
}

std::string_view detail::backend_name() { return system_icu().usable ? "icu.dll" : "tables"; }

}  // namespace ztr_vellum::platform::unicode
#endif
