#include "platform/files.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "platform/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace ztr_vellum::platform {

namespace {

// An exclusive create met a temporary file that another writer holds.
struct TemporaryInUse {};


std::string quoted(const fs::path& path) { return "'" + path_text(path) + "'"; }

#ifdef _WIN32

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string os_reason(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    text = narrow(std::wstring_view(buffer, n));
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

// The system errors that the C runtime (and so every other tool on the system) reads as "no
// such file or directory": a missing drive or network share is a missing file too.
bool is_missing_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void fail_os(DWORD code, const std::string& what) {
  std::string message = os_reason(code) + ": " + what;
  if (is_missing_error(code)) throw FileNotFoundError(message);
  throw FileSystemError(message);
}

// Writes all bytes to an open handle; returns 0 or the error code.
DWORD write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return GetLastError();
    bytes.remove_prefix(written);
  }
  return 0;
}

void write_whole_file(const fs::path& path, std::string_view bytes, bool sync,
                      bool exclusive = false) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              exclusive ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE && exclusive &&
      (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
    throw TemporaryInUse();
  }
  if (handle == INVALID_HANDLE_VALUE) fail_os(GetLastError(), quoted(path));
  DWORD error = write_all(handle, bytes);
  if (error == 0 && sync && !FlushFileBuffers(handle)) error = GetLastError();
  CloseHandle(handle);
  if (error != 0) fail_os(error, quoted(path));
}

#else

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

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void write_whole_file(const fs::path& path, std::string_view bytes, bool sync,
                      bool exclusive = false) {
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), 0666);
  if (fd < 0 && exclusive && errno == EEXIST) throw TemporaryInUse();
  if (fd < 0) fail_os(errno, quoted(path));
  int error = write_all(fd, bytes);
  if (error == 0 && sync && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) fail_os(error, quoted(path));
}

#endif

}  // namespace

std::string to_platform_text(std::string_view text) {
#ifdef _WIN32
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
#else
  return std::string(text);
#endif
}

std::string path_text(const fs::path& path) {
  std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::optional<std::string> environment_value(std::string_view name) {
#ifdef _WIN32
  std::wstring wide_name = widen(name);
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr) return std::nullopt;
  return narrow(value);
#else
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

#ifdef _WIN32
namespace {

// The path with the links and junctions of its longest existing part resolved, as the system
// names that part (GetFinalPathNameByHandleW: std::filesystem sees no links under MinGW), and
// the rest appended as written. "." and ".." are resolved by the text first, as Windows does.
// nullopt with *error set when a part exists but cannot be examined.
std::optional<fs::path> windows_final_path(const fs::path& absolute, DWORD* error) {
  fs::path prefix = absolute.lexically_normal();
  if (prefix.filename().empty() && prefix != prefix.root_path()) prefix = prefix.parent_path();
  fs::path tail;
  for (;;) {
    HANDLE handle = CreateFileW(prefix.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      std::wstring buffer(MAX_PATH, L'\0');
      DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n >= buffer.size()) {
        buffer.assign(static_cast<std::size_t>(n) + 1, L'\0');
        n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      }
      const DWORD code = n == 0 ? GetLastError() : 0;
      CloseHandle(handle);
      if (n == 0 || n >= buffer.size()) {
        *error = code != 0 ? code : ERROR_INSUFFICIENT_BUFFER;
        return std::nullopt;
      }
      buffer.resize(n);
      std::wstring_view text(buffer);
      std::wstring plain;
      if (text.substr(0, 8) == L"\\\\?\\UNC\\") {
        plain = L"\\\\" + std::wstring(text.substr(8));
      } else if (text.substr(0, 4) == L"\\\\?\\") {
        plain = std::wstring(text.substr(4));
      } else {
        plain = std::wstring(text);
      }
      fs::path resolved(plain);
      return tail.empty() ? resolved : resolved / tail;
    }
    const DWORD code = GetLastError();
    if (!is_missing_error(code)) {
      *error = code;
      return std::nullopt;
    }
    const fs::path parent = prefix.parent_path();
    if (parent == prefix || prefix.filename().empty()) return absolute.lexically_normal();  // nothing exists
    tail = tail.empty() ? prefix.filename() : prefix.filename() / tail;
    prefix = parent;
  }
}

}  // namespace
#endif

namespace {

// Absolute, with "." / ".." and links resolved. A part that exists but cannot be examined (no
// access) either ends the link resolution there, the rest taken as written and normalised, or,
// when `strict`, is an error.
fs::path resolve(const fs::path& path, bool strict) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) throw FileSystemError(os_error_text(ec) + ": " + quoted(path));
#ifdef _WIN32
  DWORD error = 0;
  if (auto resolved = windows_final_path(absolute, &error)) return *resolved;
  if (strict) fail_os(error, quoted(path));
#else
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (!ec) return resolved;
  if (strict) throw FileSystemError(os_error_text(ec) + ": " + quoted(path));
#endif
  return absolute.lexically_normal();
}

}  // namespace

fs::path resolved_path(const fs::path& path) { return resolve(path, false); }

fs::path strictly_resolved_path(const fs::path& path) { return resolve(path, true); }

fs::path home_directory() {
#ifdef _WIN32
  for (const char* name : {"USERPROFILE", "HOME"}) {
    auto value = environment_value(name);
    if (value && !value->empty()) return path_from_utf8(*value);
  }
  auto drive = environment_value("HOMEDRIVE");
  auto rest = environment_value("HOMEPATH");
  if (drive && rest && !rest->empty()) return path_from_utf8(*drive + *rest);
  throw FileSystemError("Cannot determine the home directory: USERPROFILE is not set");
#else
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
#endif
}

fs::path expand_user(const fs::path& path) {
  std::string text = path_text(path);
  if (text.empty() || text[0] != '~') return path;
  bool separator_follows = text.size() > 1 && (text[1] == '/'
#ifdef _WIN32
                                               || text[1] == '\\'
#endif
                                              );
  if (text.size() != 1 && !separator_follows) return path;  // "~user" is left as written
  fs::path home = home_directory();
  if (text.size() == 1) return home;
  std::string rest = text.substr(2);
  if (rest.empty()) return home / "";
  return home / path_from_utf8(rest);
}

std::string read_file(const fs::path& path) {
#ifdef _WIN32
  // Delete sharing too: another process may replace the file (rename over it) while it is read;
  // the read goes on with the old content.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
      DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        throw FileSystemError("Is a directory: " + quoted(path));
      }
    }
    fail_os(code, quoted(path));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
      DWORD code = GetLastError();
      CloseHandle(handle);
      fail_os(code, quoted(path));
    }
    if (got == 0) break;
    content.append(buffer, got);
  }
  CloseHandle(handle);
  return content;
#else
  int fd = open_retrying(path.c_str(), O_RDONLY);
  if (fd < 0) fail_os(errno, quoted(path));
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    fail_os(EISDIR, quoted(path));
  }
  std::string content;
  if (S_ISREG(info.st_mode) && info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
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
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
#endif
}

void write_file(const fs::path& path, std::string_view bytes) { write_whole_file(path, bytes, false); }

namespace {

// Renames the written temporary file over the target in one step; removes it on failure.
// Only a synced write also waits for the rename to reach the disk.
void rename_over(const fs::path& temporary, const fs::path& target, bool sync) {
#ifdef _WIN32
  // Another process (a virus scanner, the panel reading the file) may hold the target open for
  // a moment; try again briefly before giving up.
  DWORD code = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (MoveFileExW(temporary.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | (sync ? MOVEFILE_WRITE_THROUGH : 0))) {
      return;
    }
    code = GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION &&
        code != ERROR_LOCK_VIOLATION) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  DeleteFileW(temporary.c_str());
  fail_os(code, quoted(temporary) + " -> " + quoted(target));
#else
  (void)sync;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(temporary.c_str());
    fail_os(code, quoted(temporary) + " -> " + quoted(target));
  }
#endif
}

// Writes the temporary file whole; on failure removes it (it is ours) and rethrows.
void write_temporary(const fs::path& temporary, std::string_view bytes, bool sync, bool exclusive) {
  try {
    write_whole_file(temporary, bytes, sync, exclusive);
  } catch (const TemporaryInUse&) {
    throw;  // another writer's file: not ours to remove
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

}  // namespace

void replace_file(const fs::path& target, const fs::path& temporary, std::string_view bytes,
                  bool sync) {
  write_temporary(temporary, bytes, sync, /*exclusive=*/false);
  rename_over(temporary, target, sync);
}

void rename_over_target(const fs::path& temporary, const fs::path& target, bool sync) {
  rename_over(temporary, target, sync);
}

void replace_file_shared(const fs::path& target, const fs::path& temporary,
                         const fs::path& fallback_temporary, std::string_view bytes, bool sync) {
  try {
    write_temporary(temporary, bytes, sync, /*exclusive=*/true);
    rename_over(temporary, target, sync);
    return;
  } catch (const TemporaryInUse&) {
  }
  write_temporary(fallback_temporary, bytes, sync, /*exclusive=*/false);
  rename_over(fallback_temporary, target, sync);
}

void append_line(const fs::path& path, std::string_view line) {
  std::string record;
  record.reserve(line.size() + kLineEnding.size());
  record.append(line);
  record.append(kLineEnding);
#ifdef _WIN32
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail_os(GetLastError(), quoted(path));
  DWORD error = write_all(handle, record);
  CloseHandle(handle);
  if (error != 0) fail_os(error, quoted(path));
#else
  int fd = open_retrying(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) fail_os(errno, quoted(path));
  // One write call carries the whole line; write_all only continues after a short write.
  int error = write_all(fd, record);
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) fail_os(error, quoted(path));
#endif
}

void create_directories(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) {
    throw FileSystemError("Cannot create directory " + quoted(path) + ": " + os_error_text(ec));
  }
  if (!fs::is_directory(path, ec)) {
    throw FileSystemError("Cannot create directory " + quoted(path) + ": " +
                          std::make_error_code(std::errc::file_exists).message());
  }
}

void create_private_directories(const fs::path& path) {
#ifdef _WIN32
  platform::create_directories(path);
#else
  if (path.empty()) return;
  // Walk down from the root so that every directory created here gets 0700 from the start;
  // directories that exist already keep their modes.
  fs::path current;
  for (const fs::path& part : path.lexically_normal()) {
    if (part.empty()) continue;
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) {
      ::chmod(current.c_str(), 0700);
      continue;
    }
    int code = errno;
    struct stat info {};
    if (code == EEXIST || code == EISDIR || code == EACCES || code == EPERM || code == EROFS) {
      if (::stat(current.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) continue;
        code = ENOTDIR;
      }
    }
    throw FileSystemError("Cannot create directory " + quoted(current) + ": " + os_reason(code));
  }
#endif
}

void make_file_private(const fs::path& path) {
#ifndef _WIN32
  if (::chmod(path.c_str(), 0600) != 0) fail_os(errno, quoted(path));
#else
  (void)path;
#endif
}

std::optional<double> modification_time(const fs::path& path, bool follow_links) {
#ifdef _WIN32
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // directories too
  if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (is_missing_error(code)) return std::nullopt;
    fail_os(code, quoted(path));
  }
  FILETIME written{};
  BOOL ok = GetFileTime(handle, nullptr, nullptr, &written);
  DWORD code = ok ? 0 : GetLastError();
  CloseHandle(handle);
  if (!ok) fail_os(code, quoted(path));
  ULARGE_INTEGER ticks{};
  ticks.LowPart = written.dwLowDateTime;
  ticks.HighPart = written.dwHighDateTime;
  // 100-ns ticks since 1601-01-01.
  constexpr double kEpochOffsetSeconds = 11644473600.0;
  return static_cast<double>(ticks.QuadPart) / 1e7 - kEpochOffsetSeconds;
#else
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
#endif
}

std::int64_t process_id() {
#ifdef _WIN32
  return static_cast<std::int64_t>(GetCurrentProcessId());
#else
  return static_cast<std::int64_t>(::getpid());
#endif
}

std::string os_error_text(const std::error_code& error) {
#ifdef _WIN32
  if (error.category() == std::system_category()) {
    return os_reason(static_cast<DWORD>(error.value()));
  }
#endif
  return utf8_replacing_invalid(error.message());
}

fs::path executable_path() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    if (buffer.size() > 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
#elif defined(__APPLE__)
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

}  // namespace ztr_vellum::platform
