// Files and paths over POSIX calls.
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/files_os.hpp"
#include "platform/text.hpp"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace ztr_vellum::platform {

using files_os::quoted;

namespace {

std::string os_reason(int code) { return std::system_category().message(code); }

[[noreturn]] void fail_os(int code, const std::string& what) {
  std::string message = os_reason(code) + ": " + what;
  if (code == ENOENT) throw FileNotFoundError(message);
  throw FileSystemError(message);
}

// Writes all bytes to a descriptor, resuming after short writes and interruptions; returns 0 or
// the errno value of the failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes all bytes at `offset` on, resuming after short writes and interruptions; returns 0 or
// the errno value of the failure.
int write_all_at(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<off_t>(n);
  }
  return 0;
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

namespace files_os {

FileHandle open_for_writing(const fs::path& path, bool exclusive, const fs::path* shown) {
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), 0666);
  if (fd < 0 && exclusive && errno == EEXIST) throw TemporaryInUse();
  if (fd < 0) fail_os(errno, quoted(shown != nullptr ? *shown : path));
  return fd;
}

void take_permissions(FileHandle file, const fs::path& earlier, const fs::path& shown) {
  struct stat info {};
  if (::stat(earlier.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;  // nothing to keep
  int rc;
  do {
    rc = ::fchmod(static_cast<int>(file), info.st_mode & 0777);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fail_os(errno, quoted(shown));
}

void write_bytes(FileHandle file, std::string_view bytes, const fs::path& path) {
  if (int error = write_all(static_cast<int>(file), bytes)) fail_os(error, quoted(path));
}

void close_file(FileHandle file, bool sync, const fs::path& path) {
  const int fd = static_cast<int>(file);
  int error = 0;
  if (sync && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) fail_os(error, quoted(path));
}

FileHandle open_in_place(const fs::path& path) {
  const int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT, 0666);
  if (fd < 0) fail_os(errno, quoted(path));
  return fd;
}

std::optional<std::uint64_t> file_length(FileHandle file, const fs::path& path) {
  struct stat info {};
  if (::fstat(static_cast<int>(file), &info) != 0) fail_os(errno, quoted(path));
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

void write_bytes_at(FileHandle file, std::string_view bytes, std::uint64_t offset, const fs::path& path) {
  if (int error = write_all_at(static_cast<int>(file), bytes, static_cast<off_t>(offset))) {
    fail_os(error, quoted(path));
  }
}

void set_file_length(FileHandle file, std::uint64_t length, const fs::path& path) {
  int rc;
  do {
    rc = ::ftruncate(static_cast<int>(file), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fail_os(errno, quoted(path));
}

void remove_file_quietly(const fs::path& path) noexcept { ::unlink(path.c_str()); }

int list_names(const fs::path& directory, std::vector<fs::path>& names) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return errno;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int code = errno;
  ::closedir(listing);
  return code;
}

void rename_over(const fs::path& temporary, const fs::path& target, bool sync, const fs::path* shown) {
  (void)sync;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    fail_os(code, shown != nullptr ? quoted(*shown) : quoted(temporary) + " -> " + quoted(target));
  }
}

// The links that one resolution follows at most before it takes them for a loop (the system's own
// limit on Linux).
constexpr int kMaxLinksFollowed = 40;

// The components of a path to walk, in the order of the walk, pushed so that the first one is
// taken next; empty components (doubled or trailing separators) and "." are left out.
void push_components(std::vector<std::string>& pending, const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path.relative_path()) {
    const std::string& name = part.native();
    if (!name.empty() && name != ".") parts.push_back(name);
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// Walks the path as the system does, one component at a time: each link is replaced by its
// target (an absolute one starts again at the root), ".." goes up from where the walk is, after
// the links before it were followed. A component that is missing (or lies below a file) is kept
// as written, and the walk goes on, so that a ".." after it takes it away again and a link
// reached that way is still followed. A component that exists but cannot be examined, or a loop
// of links, ends the examination: the rest is taken as written (strict: an error).
fs::path resolve_links(const fs::path& absolute, const fs::path& given, bool strict) {
  std::vector<std::string> pending;
  push_components(pending, absolute);
  fs::path resolved = absolute.root_path();
  int links_followed = 0;
  bool examining = true;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    fs::path candidate = resolved / name;
    if (!examining) {
      resolved = std::move(candidate);
      continue;
    }
    struct stat info {};
    int code = ::lstat(candidate.c_str(), &info) == 0 ? 0 : errno;
    if (code == 0 && S_ISLNK(info.st_mode)) {
      if (++links_followed > kMaxLinksFollowed) {
        code = ELOOP;
      } else {
        std::error_code ec;
        const fs::path target = fs::read_symlink(candidate, ec);
        if (!ec) {
          if (target.is_absolute()) resolved = target.root_path();
          push_components(pending, target);
          continue;
        }
        code = ec.value();
      }
    }
    if (code != 0 && code != ENOENT && code != ENOTDIR) {
      if (strict) fail_os(code, quoted(given));
      examining = false;
    }
    resolved = std::move(candidate);
  }
  return resolved;
}

}  // namespace files_os

std::string to_platform_text(std::string text) { return text; }

std::optional<std::string> environment_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

fs::path home_directory() {
  auto value = environment_value("HOME");
  if (value && !value->empty()) return path_from_utf8(*value);
  value = environment_value("USERPROFILE");
  if (value && !value->empty()) return path_from_utf8(*value);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384u);
  struct passwd entry {};
  struct passwd* result = nullptr;
  int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
  if (rc == 0 && result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return fs::path(result->pw_dir);
  }
  throw FileSystemError("Cannot determine the home directory: HOME is not set and the user has "
                        "no entry in the user database");
}

std::string read_file(const fs::path& path) { return read_file_identified(path).bytes; }

namespace files_os {

void append_record(const fs::path& path, std::string_view record) {
  int fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) fail_os(errno, quoted(path));
  // One write call carries the whole line; write_all only continues after a short write.
  int error = write_all(fd, record);
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) fail_os(error, quoted(path));
}

}  // namespace files_os

namespace files_os {

namespace {

bool directory_is_there(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

// A folder that is there already costs one look at the whole path; the system resolves it as it
// will when the file below it is opened. Otherwise the components are walked as given, ".." too:
// POSIX systems go up from the directory that the walk has reached (made a moment ago if need
// be), so "/x/missing/../tok" needs "/x/missing" as well. The walk starts below the deepest part
// that is a directory already, found from the end, since a run's folders are mostly there.
void make_directories(const fs::path& path, bool private_mode) {
  if (directory_is_there(path)) return;
  const mode_t mode = private_mode ? 0700 : 0777;
  std::vector<fs::path> parts;
  std::vector<fs::path> reached;  // the path as far as each part
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    reached.push_back(reached.empty() ? part : reached.back() / part);
    parts.push_back(part);
  }
  std::size_t start = reached.empty() ? 0 : reached.size() - 1;  // the whole path was looked at
  while (start > 0 && !directory_is_there(reached[start - 1])) --start;
  for (std::size_t i = start; i < parts.size(); ++i) {
    const fs::path& part = parts[i];
    const fs::path& current = reached[i];
    if (part != ".." && ::mkdir(current.c_str(), mode) == 0) {
      // The mode from the start, and not only what the umask leaves of it.
      if (private_mode) ::chmod(current.c_str(), mode);
      continue;
    }
    int code = part == ".." ? EEXIST : errno;
    struct stat info {};
    if (code == EEXIST || code == EISDIR || code == EACCES || code == EPERM || code == EROFS) {
      // There already (a directory that exists keeps its mode), or not ours to make.
      if (::stat(current.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) continue;
        code = ENOTDIR;
      } else if (part == "..") {
        code = errno;
      }
    }
    throw FileSystemError("Cannot create directory " + quoted(current) + ": " + os_reason(code));
  }
}

}  // namespace files_os

std::vector<fs::path> list_directory(const fs::path& directory) {
  std::vector<fs::path> names;
  if (int code = files_os::list_names(directory, names)) fail_os(code, quoted(directory));
  for (fs::path& name : names) name = directory / name;
  return names;
}

void make_file_private(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) fail_os(errno, quoted(path));
}

std::optional<double> modification_time(const fs::path& path, bool follow_links) {
  struct stat info {};
  int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail_os(errno, quoted(path));
  }
#ifdef __APPLE__
  return static_cast<double>(info.st_mtimespec.tv_sec) +
         static_cast<double>(info.st_mtimespec.tv_nsec) / 1e9;
#else
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
#endif
}

std::int64_t process_id() {
  return static_cast<std::int64_t>(::getpid());
}

bool process_running(std::int64_t pid) {
  if (pid <= 0 || pid != static_cast<std::int64_t>(static_cast<pid_t>(pid))) return false;
  // Another user's process refuses the signal, and is running all the same.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::uint64_t replacement_waits() { return 0; }  // a rename here never waits for a reader

std::string os_error_text(const std::error_code& error) {
  return utf8_replacing_invalid(error.message());
}

fs::path executable_path() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  buffer.resize(std::strlen(buffer.c_str()));
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(buffer), ec);
  return ec ? fs::path(buffer) : resolved;
#else
  std::error_code ec;
  fs::path target = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return target;
#endif
}


namespace {

FileIdentity identity_of(const struct stat& info) {
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(info.st_dev);
  identity.file = static_cast<std::uint64_t>(info.st_ino);
  identity.size = static_cast<std::uint64_t>(info.st_size);
#ifdef __APPLE__
  const struct timespec& modified = info.st_mtimespec;
#else
  const struct timespec& modified = info.st_mtim;
#endif
  identity.modified_ns = static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
  return identity;
}

}  // namespace

IdentifiedFile read_file_identified(const fs::path& path) {
  int fd = open_retrying(path.c_str(), O_RDONLY);
  if (fd < 0) fail_os(errno, quoted(path));
  IdentifiedFile result;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    fail_os(code, quoted(path));
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    fail_os(EISDIR, quoted(path));
  }
  result.identity = identity_of(info);
  if (S_ISREG(info.st_mode) && info.st_size > 0) result.bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      fail_os(code, quoted(path));
    }
    if (n == 0) break;
    result.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail_os(errno, quoted(path));
  }
  return identity_of(info);
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef __linux__
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    fail_os(errno, quoted(from) + " -> " + quoted(to));
  }
  // A file system without the flag: a second link, which also refuses an existing name.
#endif
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail_os(errno, quoted(from) + " -> " + quoted(to));
  }
  if (::unlink(from.c_str()) != 0) {
    int code = errno;
    ::unlink(to.c_str());
    fail_os(code, quoted(from));
  }
  return true;
}

EntryKind entry_kind(const fs::path& path, bool follow_links) {
  struct stat info {};
  if ((follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR || (follow_links && code == ELOOP)) return EntryKind::none;
    fail_os(code, quoted(path));
  }
  if (S_ISREG(info.st_mode)) return EntryKind::file;
  if (S_ISDIR(info.st_mode)) return EntryKind::directory;
  if (S_ISLNK(info.st_mode)) return EntryKind::link;
  return EntryKind::other;
}

void rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail_os(errno, quoted(from) + " -> " + quoted(to));
}

bool remove_empty_directory(const fs::path& directory) noexcept {
  return ::rmdir(directory.c_str()) == 0;
}

void write_file_shared(const fs::path& path, std::string_view bytes) {
  // Locks here are advisory and do not hinder writing.
  write_file(path, bytes);
}

}  // namespace ztr_vellum::platform
#endif
