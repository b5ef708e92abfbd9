// The parts of the file lock that both systems share.
#include "platform/file_lock.hpp"

#include <utility>

namespace ztr_vellum::platform {

std::filesystem::path FileLock::sibling_of(const std::filesystem::path& target) {
  std::filesystem::path lock = target;
  lock += ".lock";
  return lock;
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
