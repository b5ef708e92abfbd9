// Character properties, lower-casing and NFKC over ICU.
#ifndef _WIN32
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "platform/unicode_fallback.hpp"

namespace ztr_vellum::platform::unicode {

namespace {
struct CaseMapCloser {
  void operator()(UCaseMap* map) const noexcept { ucasemap_close(map); }
};
}  // namespace

GeneralCategory general_category(char32_t cp) {
  if (cp > 0x10FFFF) return GeneralCategory::unassigned;
  return static_cast<GeneralCategory>(u_charType(static_cast<UChar32>(cp)));
}

int decimal_digit_value(char32_t cp) {
  if (general_category(cp) != GeneralCategory::decimal_digit_number) return -1;
  const std::int32_t digit = u_charDigitValue(static_cast<UChar32>(cp));
  return digit >= 0 && digit <= 9 ? digit : -1;
}

char32_t simple_lower(char32_t cp) {
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}

std::string lower_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) throw InvalidValueError("text to lower-case is not valid UTF-8");
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
    throw InvalidValueError("text too long to lower-case");
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) throw RuntimeError(std::string("cannot lower-case text: ") + u_errorName(status));
  std::string out(text.size() + 16, '\0');
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t needed = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                                             text.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(needed), '\0');
    needed = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()), text.data(),
                                  length, &status);
  }
  if (U_FAILURE(status)) throw RuntimeError(std::string("cannot lower-case text: ") + u_errorName(status));
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

std::string nfkc_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) throw InvalidValueError("text to normalise is not valid UTF-8");
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) throw RuntimeError("Unicode normalisation is unavailable");
  icu::UnicodeString normalised =
      nfkc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))),
                      status);
  if (U_FAILURE(status)) throw RuntimeError("Unicode normalisation failed");
  std::string out;
  normalised.toUTF8String(out);
  return out;
}

std::string_view detail::backend_name() { return "ICU"; }

}  // namespace ztr_vellum::platform::unicode
#endif
