// The yes/no question on Windows: a message box of the system.
#ifdef _WIN32
#include <windows.h>

#include "platform/dialog.hpp"

namespace ztr_vellum::platform {

namespace {

// UTF-16 of the text; an ill-formed sequence shows as U+FFFD rather than losing the question.
std::wstring wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

}  // namespace

std::string ask_yes_no(const std::string& caption, const std::string& message) {
  constexpr UINT kStyle = 0x34;  // MB_YESNO | MB_ICONWARNING
  // No owner window: the box stands on its own, whatever window the user is in.
  const int answer = ::MessageBoxW(nullptr, wide(message).c_str(), wide(caption).c_str(), kStyle);
  return answer == IDYES ? "yes" : "no";
}

}  // namespace ztr_vellum::platform
#endif
