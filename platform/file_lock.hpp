#pragma once
// Advisory locks between processes (and between threads of one process): flock on POSIX,
// LockFileEx on Windows. A lock is exclusive, or shared with other shared holders (a directory in
// use by any number of runs, which only its sweep needs alone). A lock is held on a file of its
// own (a sibling "<name>.lock" for a file that is replaced by rename, since a lock on the
// replaced file would guard nothing), or on a file that is never replaced. The operating system
// drops the lock when its holder dies, so a killed process never leaves a file locked for good.
#include <filesystem>
#include <optional>

namespace ztr_vellum::platform {

enum class LockSharing { exclusive, shared };

class FileLock {
 public:
  // Waits for the lock on `path` (created when missing, with its parent directory left as it
  // is) for at most `timeout_seconds`; FileSystemError when it cannot be opened or the wait runs
  // out.
  static FileLock acquire(const std::filesystem::path& path, double timeout_seconds = 10.0,
                          LockSharing sharing = LockSharing::exclusive);
  // Takes the lock on `path` without waiting; nullopt when another holder has it. With
  // `create` false a missing file is FileNotFoundError instead of being created.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path,
                                             bool create = true,
                                             LockSharing sharing = LockSharing::exclusive);
  // The exclusive lock where one can be had at all, for a writer whose write must go on without
  // it: nullopt when the lock file cannot be made or opened (a folder we may not write in,
  // another account's lock file, a read-only volume; with `create` false, a missing one) or the
  // file system keeps no locks. A holder that keeps it beyond `timeout_seconds` is still a
  // FileSystemError.
  static std::optional<FileLock> acquire_if_possible(const std::filesystem::path& path,
                                                     double timeout_seconds = 10.0,
                                                     bool create = true);

  // The lock file that guards `target`: "<target>.lock" beside it.
  static std::filesystem::path sibling_of(const std::filesystem::path& target);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Gives the lock up before the object ends (idempotent).
  void release() noexcept;
  bool held() const noexcept;

 private:
#ifdef _WIN32
  using Handle = void*;
  static constexpr Handle kNone = nullptr;
#else
  using Handle = int;
  static constexpr Handle kNone = -1;
#endif
  explicit FileLock(Handle handle) noexcept : handle_(handle) {}
  // Each system's calls (file_lock_posix.cpp, file_lock_win.cpp).
  static Handle open_handle(const std::filesystem::path& path, bool create);
  // true when the lock is taken, false when another holder has it; on a failure the handle is
  // closed and a FileSystemError thrown.
  static bool lock_handle(Handle handle, const std::filesystem::path& path, LockSharing sharing);
  // Takes the lock on an open handle, waiting up to `timeout_seconds`; false when the wait ran
  // out (the handle is then closed).
  static bool wait_for_lock(Handle handle, const std::filesystem::path& path,
                            double timeout_seconds, LockSharing sharing);
  // Gives up a lock held on the handle and closes it.
  static void close_handle(Handle handle) noexcept;
  Handle handle_ = kNone;
};

}  // namespace ztr_vellum::platform
