// The part of the console output that every system shares: UTF-8 to a console's UTF-16 units.
#include "platform/console.hpp"

#include "platform/text.hpp"

namespace ztr_vellum::platform::console {

ConsoleUnits console_units(std::string_view utf8, bool at_end) {
  ConsoleUnits out;
  out.units.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const detail::Utf8Step step = detail::decode_utf8_step(utf8, pos);
    if (step.fault == detail::Utf8Fault::unexpected_end && !at_end) {
      out.held = utf8.size() - pos;  // the rest of this character comes with the next write
      break;
    }
    const char32_t cp = step.fault == detail::Utf8Fault::none ? step.cp : U'\uFFFD';
    if (cp >= 0x10000) {
      out.units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.units.push_back(static_cast<char16_t>(cp));
    }
    pos += step.length;
  }
  return out;
}

}  // namespace ztr_vellum::platform::console
