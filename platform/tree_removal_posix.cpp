// Removal of a directory tree over POSIX descriptors: every directory is opened without
// following links, and a link is removed as an entry.
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/files_os.hpp"
#include "platform/tree_removal.hpp"

namespace ztr_vellum::platform {

namespace {

using files_os::quoted;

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

}  // namespace

bool is_link_entry(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

void remove_tree_nofollow(const fs::path& directory, std::string_view remove_last) {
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
}

}  // namespace ztr_vellum::platform
#endif
