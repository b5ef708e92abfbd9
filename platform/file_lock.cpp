// The parts of the file lock that both systems share; each system's calls are in
// file_lock_posix.cpp and file_lock_win.cpp.
#include "platform/file_lock.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "platform/errors.hpp"
#include "platform/files.hpp"

namespace ztr_vellum::platform {

std::filesystem::path FileLock::sibling_of(const std::filesystem::path& target) {
  std::filesystem::path lock = target;
  lock += ".lock";
  return lock;
}

bool FileLock::wait_for_lock(Handle handle, const std::filesystem::path& path,
                             double timeout_seconds, LockSharing sharing) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds < 0 ? 0 : timeout_seconds));
  auto pause = std::chrono::milliseconds(1);
  while (!lock_handle(handle, path, sharing)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      close_handle(handle);
      return false;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return true;
}

namespace {

[[noreturn]] void timed_out(const std::filesystem::path& path) {
  throw FileSystemError("Timed out waiting for the lock '" + path_text(path) + "'");
}

}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& path, double timeout_seconds,
                           LockSharing sharing) {
  const Handle handle = open_handle(path, true);
  if (!wait_for_lock(handle, path, timeout_seconds, sharing)) timed_out(path);
  return FileLock(handle);
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path, bool create,
                                              LockSharing sharing) {
  const Handle handle = open_handle(path, create);
  if (!lock_handle(handle, path, sharing)) {
    close_handle(handle);
    return std::nullopt;
  }
  return FileLock(handle);
}

std::optional<FileLock> FileLock::acquire_if_possible(const std::filesystem::path& path,
                                                      double timeout_seconds, bool create) {
  Handle handle = kNone;
  bool taken = false;
  try {
    handle = open_handle(path, create);
    taken = wait_for_lock(handle, path, timeout_seconds, LockSharing::exclusive);
  } catch (const FileSystemError&) {
    return std::nullopt;  // no lock file to be had, or no locks on this file system
  }
  if (!taken) timed_out(path);
  return FileLock(handle);
}

void FileLock::release() noexcept {
  if (handle_ == kNone) return;
  close_handle(handle_);
  handle_ = kNone;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

bool FileLock::held() const noexcept { return handle_ != kNone; }

}  // namespace ztr_vellum::platform
