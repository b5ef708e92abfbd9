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

FileLock FileLock::acquire(const std::filesystem::path& path, double timeout_seconds) {
  const Handle handle = open_handle(path, true);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds < 0 ? 0 : timeout_seconds));
  auto pause = std::chrono::milliseconds(1);
  while (!lock_handle(handle, path)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      close_handle(handle);
      throw FileSystemError("Timed out waiting for the lock '" + path_text(path) + "'");
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return FileLock(handle);
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path, bool create) {
  const Handle handle = open_handle(path, create);
  if (!lock_handle(handle, path)) {
    close_handle(handle);
    return std::nullopt;
  }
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
