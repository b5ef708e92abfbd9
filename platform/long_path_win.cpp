// The extended-length form of a path for the Windows API.
#ifdef _WIN32
#include <windows.h>

#include <string>

#include "platform/long_path.hpp"
#include "platform/path_rules.hpp"

namespace ztr_vellum::platform {

namespace fs = std::filesystem;

fs::path system_path(const fs::path& path) {
  const std::wstring& text = path.native();
  if (text.empty() || has_extended_or_device_prefix(text)) return path;
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;  // not a name the system takes: its own error comes with the call
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.assign(n, L'\0');
  }
  return fs::path(with_extended_prefix(full));
}

}  // namespace ztr_vellum::platform
#endif
