// File locks over LockFileEx. The locked range lies far beyond the end of any real file, so a
// lock taken on a file that others read (a marker) never stands in the way of their reads.
#ifdef _WIN32
#include <windows.h>

#include <string>
#include <system_error>

#include "platform/errors.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/long_path.hpp"

namespace ztr_vellum::platform {

namespace {

constexpr DWORD kRangeOffsetHigh = 0x7FFFFFFF;  // offset 2^62 and a little
constexpr DWORD kRangeLength = 1;

[[noreturn]] void fail(DWORD code, const std::filesystem::path& path, const char* what) {
  std::string message = os_error_text(std::error_code(static_cast<int>(code), std::system_category())) +
                        ": " + what + " '" + path_text(path) + "'";
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) throw FileNotFoundError(message);
  throw FileSystemError(message);
}

HANDLE open_lock_file(const std::filesystem::path& path, bool create) {
  const std::filesystem::path api_path = system_path(path);
  HANDLE handle = CreateFileW(api_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    handle = CreateFileW(api_path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Nothing there to open read-only: the refusal to make it is the cause.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
      fail(ERROR_ACCESS_DENIED, path, "cannot create the lock file");
    }
  }
  if (handle == INVALID_HANDLE_VALUE) fail(GetLastError(), path, "cannot open the lock file");
  return handle;
}

bool try_lock(HANDLE handle, const std::filesystem::path& path, LockSharing sharing) {
  OVERLAPPED where{};
  where.Offset = 0;
  where.OffsetHigh = kRangeOffsetHigh;
  const DWORD mode = sharing == LockSharing::shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK;
  if (LockFileEx(handle, mode | LOCKFILE_FAIL_IMMEDIATELY, 0, kRangeLength, 0, &where)) {
    return true;
  }
  DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  CloseHandle(handle);
  fail(code, path, "cannot lock");
}

}  // namespace

FileLock::Handle FileLock::open_handle(const std::filesystem::path& path, bool create) {
  return open_lock_file(path, create);
}

bool FileLock::lock_handle(Handle handle, const std::filesystem::path& path, LockSharing sharing) {
  return try_lock(static_cast<HANDLE>(handle), path, sharing);
}

void FileLock::close_handle(Handle handle) noexcept {
  OVERLAPPED where{};
  where.OffsetHigh = kRangeOffsetHigh;
  UnlockFileEx(static_cast<HANDLE>(handle), 0, kRangeLength, 0, &where);
  CloseHandle(static_cast<HANDLE>(handle));
}

}  // namespace ztr_vellum::platform
#endif
