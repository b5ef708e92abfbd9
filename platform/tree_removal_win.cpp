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

void remove_entry(const fs::path& path);

void remove_contents(const fs::path& directory, std::wstring_view remove_last) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data{};
  fs::path pattern = directory / L"*";
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return;
    fail_os(code, directory);
  }
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(std::move(name));
  } while (FindNextFileW(find, &data));
  DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) fail_os(code, directory);

  bool has_last = false;
  for (const std::wstring& name : names) {
    if (!remove_last.empty() && name == remove_last) {
      has_last = true;
      continue;
    }
    remove_entry(directory / name);
  }
  if (has_last) remove_entry(directory / std::wstring(remove_last));
}

void remove_entry(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
    fail_os(code, path);
  }
  bool is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && is_directory) {
    remove_contents(path, {});
  }
  // A junction or directory link is removed as the link itself; its target is never entered.
  BOOL done = is_directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!done) fail_os(GetLastError(), path);
}

}  // namespace

bool is_link_entry(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void remove_tree_nofollow(const fs::path& directory, std::string_view remove_last) {
  DWORD attributes = GetFileAttributesW(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) fail_os(GetLastError(), directory);
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    throw FileSystemError("Cannot remove a link as a directory tree: " + quoted(directory));
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    throw FileSystemError("Not a directory: " + quoted(directory));
  }
  remove_contents(directory, path_from_utf8(remove_last).native());
  if (!RemoveDirectoryW(directory.c_str())) fail_os(GetLastError(), directory);
}

}  // namespace ztr_vellum::platform
#endif
