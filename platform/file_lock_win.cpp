// File locks over LockFileEx. The locked range lies far beyond the end of any real file, so a
// lock taken on a file that others read (a marker) never stands in the way of their reads.
#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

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
  }
  if (handle == INVALID_HANDLE_VALUE) fail(GetLastError(), path, "cannot open the lock file");
  return handle;
}

bool try_lock(HANDLE handle, const std::filesystem::path& path) {
  OVERLAPPED where{};
  where.Offset = 0;
  where.OffsetHigh = kRangeOffsetHigh;
  if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kRangeLength, 0,
                 &where)) {
    return true;
  }
  DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  CloseHandle(handle);
  fail(code, path, "cannot lock");
}

}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& path, double timeout_seconds) {
  HANDLE handle = open_lock_file(path, true);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(timeout_seconds < 0 ? 0 : timeout_seconds));
  auto pause = std::chrono::milliseconds(1);
  while (!try_lock(handle, path)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(handle);
      fail(WAIT_TIMEOUT, path, "timed out waiting for the lock");
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return FileLock(handle);
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path, bool create) {
  HANDLE handle = open_lock_file(path, create);
  if (!try_lock(handle, path)) {
    CloseHandle(handle);
    return std::nullopt;
  }
  return FileLock(handle);
}

void FileLock::release() noexcept {
  if (handle_ == kNone) return;
  OVERLAPPED where{};
  where.OffsetHigh = kRangeOffsetHigh;
  UnlockFileEx(handle_, 0, kRangeLength, 0, &where);
  CloseHandle(handle_);
  handle_ = kNone;
}

}  // namespace ztr_vellum::platform
#endif
