// The extended-length form of a path for the Windows API.
#ifdef _WIN32
#include <windows.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/long_path.hpp"
#include "platform/path_rules.hpp"

namespace ztr_vellum::platform {

namespace fs = std::filesystem;

namespace {

// The full form of a path as the system makes it (GetFullPathNameW); empty when it takes no such
// name.
std::wstring full_path_name(const std::wstring& text) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return {};
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.assign(n, L'\0');
  }
}

// Whether a last name is a device's own name ("NUL", "com1", "CON. "), which names that device in
// every folder.
bool is_device_name(std::wstring_view name) {
  while (!name.empty() && (name.back() == L' ' || name.back() == L'.')) name.remove_suffix(1);
  std::wstring upper(name);
  for (wchar_t& c : upper) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  static constexpr std::array<std::wstring_view, 6> kNames = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (std::wstring_view device : kNames) {
    if (upper == device) return true;
  }
  return upper.size() == 4 && (upper.starts_with(L"COM") || upper.starts_with(L"LPT")) && upper[3] >= L'1' &&
         upper[3] <= L'9';
}

}  // namespace

fs::path system_path(const fs::path& path) {
  const std::wstring& text = path.native();
  if (text.empty() || has_extended_or_device_prefix(text)) return path;
  // The system takes a last name that begins with a device's name and a dot ("NUL.a_input.json")
  // for the device itself ("\\.\NUL"). The full path is made of the name behind a mark of ours,
  // which the system cannot take for a device, and the mark is taken out again: ".", ".." and the
  // dots and blanks that end the name are folded away by the system as for every other path.
  std::size_t start = text.find_last_of(L"\\/");
  start = start != std::wstring::npos ? start + 1 : (text.size() >= 2 && text[1] == L':' ? 2 : 0);
  const std::wstring_view name = std::wstring_view(text).substr(start);
  std::wstring full;
  if (name.empty() || name == L"." || name == L".." || is_device_name(name)) {
    full = full_path_name(text);
  } else {
    std::wstring marked = text;
    marked.insert(start, 1, L'_');
    full = full_path_name(marked);
    const std::size_t at = full.find_last_of(L'\\');
    if (at != std::wstring::npos && at + 1 < full.size() && full[at + 1] == L'_') {
      full.erase(at + 1, 1);
    } else {
      full = full_path_name(text);  // not as the mark would have it: the system's own form
    }
  }
  if (full.empty()) return path;  // not a name the system takes: its own error comes with the call
  return fs::path(with_extended_prefix(full));
}

}  // namespace ztr_vellum::platform
#endif
