// File locks over flock(2): one lock per open file description, so two descriptors of one
// process exclude each other as two processes do.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/errors.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"

namespace ztr_vellum::platform {

namespace {

[[noreturn]] void fail(int code, const std::filesystem::path& path, const char* what) {
  std::string message = os_error_text(std::error_code(code, std::system_category())) + ": " +
                        what + " '" + path_text(path) + "'";
  if (code == ENOENT) throw FileNotFoundError(message);
  throw FileSystemError(message);
}

int open_lock_file(const std::filesystem::path& path, bool create) {
  int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  for (;;) {
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    // A lock file that only its owner may write (another account's) can still be locked read-only.
    const int refused = errno;
    if (refused == EACCES || refused == EROFS) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) return fd;
      // Nothing there to open read-only: the refusal to make it is the cause.
      if (errno == ENOENT) fail(refused, path, "cannot create the lock file");
    }
    fail(errno, path, "cannot open the lock file");
  }
}

// true when taken, false when another holder has it.
bool try_lock(int fd, const std::filesystem::path& path, LockSharing sharing) {
  const int operation = sharing == LockSharing::shared ? LOCK_SH : LOCK_EX;
  for (;;) {
    if (::flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    int code = errno;
    ::close(fd);
    fail(code, path, "cannot lock");
  }
}

}  // namespace

FileLock::Handle FileLock::open_handle(const std::filesystem::path& path, bool create) {
  return open_lock_file(path, create);
}

bool FileLock::lock_handle(Handle handle, const std::filesystem::path& path, LockSharing sharing) {
  return try_lock(handle, path, sharing);
}

void FileLock::close_handle(Handle handle) noexcept {
  ::flock(handle, LOCK_UN);
  ::close(handle);
}

}  // namespace ztr_vellum::platform
#endif
