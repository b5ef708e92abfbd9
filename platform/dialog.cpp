#include "platform/dialog.hpp"

#include <cstdio>
#include <iostream>

#include "platform/text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ztr_vellum::platform {

namespace {

#ifdef _WIN32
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
#endif

}  // namespace

std::string console_answer(const std::string& line) {
  std::string answer;
  try {
    answer = lower(trim(line));
  } catch (...) {
    return "no";
  }
  return (answer == "y" || answer == "yes") ? "yes" : "no";
}

std::string ask_yes_no(const std::string& caption, const std::string& message) {
#ifdef _WIN32
  constexpr UINT kStyle = 0x34;  // MB_YESNO | MB_ICONWARNING
  const int answer = ::MessageBoxW(nullptr, wide(message).c_str(), wide(caption).c_str(), kStyle);
  return answer == IDYES ? "yes" : "no";
#else
  std::cout.flush();
  std::cerr << "[WARNING] " << caption << "\n" << message << "\n" << "[y/N] " << std::flush;
  // One line, read byte by byte so that nothing after it is taken from the input.
  std::string line;
  bool got_any = false;
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF) break;
    got_any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  std::cerr << "\n" << std::flush;
  if (!got_any) return "no";
  return console_answer(line);
#endif
}

}  // namespace ztr_vellum::platform
