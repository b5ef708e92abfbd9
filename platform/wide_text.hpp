#pragma once
// UTF-8 text and the UTF-16 text of the Windows API; Windows only.
#ifdef _WIN32
#include <optional>
#include <string>
#include <string_view>

namespace ztr_vellum::platform {

// UTF-16 of valid UTF-8 text; nullopt when the text is not valid UTF-8.
std::optional<std::wstring> wide_from_utf8(std::string_view text);

// UTF-8 of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// Appends one argument to a command line, after a blank unless the line is empty, quoted so that
// the C runtime's parser (the rules of CommandLineToArgvW) gives it back unchanged: quoted when it
// is empty or holds white space or a quote; backslashes doubled only before a quote.
void append_command_line_argument(std::wstring& line, std::wstring_view arg);

}  // namespace ztr_vellum::platform
#endif
