#include "platform/tree_removal.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ztr_vellum::platform {

namespace {

std::string quoted(const fs::path& path) { return "'" + path_text(path) + "'"; }

#ifdef _WIN32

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

#else

[[noreturn]] void fail_os(int code, const fs::path& path) {
  std::string message = std::system_category().message(code) + ": " + quoted(path);
  if (code == ENOENT) throw FileNotFoundError(message);
  throw FileSystemError(message);
}

void remove_contents(int directory_fd, const fs::path& shown, std::string_view remove_last);

// Removes the entry `name` of the open directory; a directory is emptied through descriptors
// opened without following links, so a link swapped in meanwhile is never entered.
void remove_entry(int directory_fd, const std::string& name, const fs::path& shown) {
  struct stat info {};
  if (::fstatat(directory_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    fail_os(errno, shown);
  }
  if (S_ISDIR(info.st_mode)) {
    int child = ::openat(directory_fd, name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (errno != ELOOP && errno != ENOTDIR) fail_os(errno, shown);
      // Replaced by a link or a file since it was examined: remove that entry itself.
      if (::unlinkat(directory_fd, name.c_str(), 0) != 0 && errno != ENOENT) fail_os(errno, shown);
      return;
    }
    try {
      remove_contents(child, shown, {});
    } catch (...) {
      ::close(child);
      throw;
    }
    ::close(child);
    if (::unlinkat(directory_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      fail_os(errno, shown);
    }
    return;
  }
  if (::unlinkat(directory_fd, name.c_str(), 0) != 0 && errno != ENOENT) fail_os(errno, shown);
}

void remove_contents(int directory_fd, const fs::path& shown, std::string_view remove_last) {
  int list_fd = ::dup(directory_fd);
  if (list_fd < 0) fail_os(errno, shown);
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    int code = errno;
    ::close(list_fd);
    fail_os(code, shown);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  int code = errno;
  ::closedir(listing);
  if (code != 0) fail_os(code, shown);

  bool has_last = false;
  for (const std::string& name : names) {
    if (!remove_last.empty() && name == remove_last) {
      has_last = true;
      continue;
    }
    remove_entry(directory_fd, name, shown / name);
  }
  if (has_last) {
    std::string last(remove_last);
    remove_entry(directory_fd, last, shown / last);
  }
}

#endif

}  // namespace

bool is_link_entry(const fs::path& path) {
#ifdef _WIN32
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
#endif
}

void remove_tree_nofollow(const fs::path& directory, std::string_view remove_last) {
#ifdef _WIN32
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
#else
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) fail_os(errno, directory);
  if (S_ISLNK(info.st_mode)) {
    throw FileSystemError("Cannot remove a link as a directory tree: " + quoted(directory));
  }
  if (!S_ISDIR(info.st_mode)) fail_os(ENOTDIR, directory);
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail_os(errno, directory);
  try {
    remove_contents(fd, directory, remove_last);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (::rmdir(directory.c_str()) != 0) fail_os(errno, directory);
#endif
}

}  // namespace ztr_vellum::platform
