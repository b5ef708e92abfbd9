// Removal of a directory tree over the Windows API: reparse points are removed as entries and
// never entered.
#ifdef _WIN32
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/files_os.hpp"
#include "platform/long_path.hpp"
#include "platform/tree_removal.hpp"

namespace ztr_vellum::platform {

namespace {

using files_os::quoted;

[[noreturn]] void fail_os(DWORD code, const fs::path& path) {
  // The code, not the system's text: that text may come in the ANSI code page, and every message
  // of the system must stay valid UTF-8.
  std::string message = "Windows error " + std::to_string(code) + ": " + quoted(path);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    throw FileNotFoundError(message);
  }
  throw FileSystemError(message);
}

// Each entry goes by two names: the one shown in errors, and its extended form for the system's
// calls, built from the directory's by appending the name found, so that it is taken literally.
void remove_entry(const fs::path& path, const fs::path& api_path);

void remove_contents(const fs::path& directory, const fs::path& api_directory,
                     std::wstring_view remove_last) {
  std::vector<fs::path> names;
  if (int code = files_os::list_names(api_directory, names)) fail_os(static_cast<DWORD>(code), directory);

  bool has_last = false;
  for (const fs::path& name : names) {
    if (!remove_last.empty() && name.native() == remove_last) {
      has_last = true;
      continue;
    }
    remove_entry(directory / name, api_directory / name);
  }
  if (has_last) {
    const std::wstring last(remove_last);
    remove_entry(directory / last, api_directory / last);
  }
}

void remove_entry(const fs::path& path, const fs::path& api_path) {
  DWORD attributes = GetFileAttributesW(api_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
    fail_os(code, path);
  }
  bool is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && is_directory) {
    remove_contents(path, api_path, {});
  }
  // A junction or directory link is removed as the link itself; its target is never entered.
  BOOL done = is_directory ? RemoveDirectoryW(api_path.c_str()) : DeleteFileW(api_path.c_str());
  if (!done) fail_os(GetLastError(), path);
}

}  // namespace

bool is_link_entry(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(system_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void remove_tree_nofollow(const fs::path& directory, std::string_view remove_last) {
  const fs::path api_path = system_path(directory);
  DWORD attributes = GetFileAttributesW(api_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) fail_os(GetLastError(), directory);
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    throw FileSystemError("Cannot remove a link as a directory tree: " + quoted(directory));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    throw FileSystemError("Not a directory: " + quoted(directory));
  }
  remove_contents(directory, api_path, path_from_utf8(remove_last).native());
  if (!RemoveDirectoryW(api_path.c_str())) fail_os(GetLastError(), directory);
}

}  // namespace ztr_vellum::platform
#endif
