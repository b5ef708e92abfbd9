#include "ztr_vellum/task_dir_sweep.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>
#include <thread>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/path_rules.hpp"
#include "platform/tree_removal.hpp"

namespace ztr_vellum::task_dir_sweep {

namespace fs = std::filesystem;
using platform::FileSystemError;
using platform::InvalidValueError;

namespace {

constexpr const char* kOutsideRoot = "任务目录不在允许的运行根目录内";
constexpr const char* kMarkerMissing = "任务目录缺少 ZTR 标记";

std::string quoted(const fs::path& path) { return "'" + platform::path_text(path) + "'"; }

// Absolute with every link followed. Unlike a best-effort resolution, a component that cannot
// be examined fails here: a containment check must never rest on a half-resolved path.
fs::path strictly_resolved(const fs::path& path) { return platform::strictly_resolved_path(path); }

}  // namespace

namespace {

bool exists_following_links(const fs::path& path) {
  return platform::entry_kind(path) != platform::EntryKind::none;
}

bool holds_marker(const fs::path& directory) {
  return platform::entry_kind(directory / fs::path(TASK_MARKER_NAME)) == platform::EntryKind::file;
}

// Removes the task directory whose marker `lock` holds; the marker goes last.
void remove_held_tree(const fs::path& candidate, platform::FileLock& lock) {
  try {
    platform::remove_tree_nofollow(candidate, TASK_MARKER_NAME);
  } catch (const FileSystemError&) {
#ifdef _WIN32
    // A file that is deleted while it is open goes when its last handle closes, and the folder
    // cannot be removed before: once the marker was the last entry, let go of it and try the
    // folder again. A removal that stopped earlier left the marker, and fails here again.
    lock.release();
    if (platform::remove_empty_directory(candidate)) return;
#else
    (void)lock;
#endif
    throw;
  }
}

}  // namespace

void mark_task_dir(const fs::path& task_dir) {
  platform::create_directories(task_dir);
  // In place, with every sharing allowed: a run may hold this very file locked.
  platform::write_file_shared(task_dir / fs::path(TASK_MARKER_NAME),
                       platform::to_platform_text(std::string(TASK_MARKER_TEXT)));
}

platform::FileLock hold_task_dir(const fs::path& task_dir, double timeout_seconds) {
  using Clock = std::chrono::steady_clock;
  const fs::path marker = task_dir / fs::path(TASK_MARKER_NAME);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
  // A sweep's removal can refuse the marker or the directory for a moment (on Windows a file
  // waiting for its deletion refuses every open): such failures are tried again a few times.
  constexpr int kFailuresTolerated = 50;
  int failures = 0;
  for (;;) {
    try {
      mark_task_dir(task_dir);
      if (std::optional<platform::FileIdentity> before = platform::file_identity(marker)) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        // Shared: runs of one drawing never wait for each other; only a sweep, which takes it
        // exclusively while it removes a stale directory, keeps a run waiting.
        platform::FileLock lock = platform::FileLock::acquire(marker, std::max(0.0, left),
                                                              platform::LockSharing::shared);
        std::optional<platform::FileIdentity> after = platform::file_identity(marker);
        // Otherwise the lock is the file of a sweep that removed the directory meanwhile.
        if (after && after->same_file(*before)) return lock;
      }
    } catch (const platform::FileSystemError&) {
      if (++failures >= kFailuresTolerated || Clock::now() >= deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (Clock::now() >= deadline) {
      throw FileSystemError("Cannot hold the task directory " + quoted(task_dir) +
                            ": it was removed again and again");
    }
  }
}

bool cleanup_task_dir(const fs::path& run_root, const fs::path& task_dir,
                      const CleanupOptions& options) {
  if (options.keep) return false;
  if (std::isnan(options.min_age_seconds) || (options.now && std::isnan(*options.now))) {
    throw InvalidValueError("清理任务目录的时间参数无效");
  }
  if (!exists_following_links(task_dir)) return false;

  fs::path root = strictly_resolved(run_root);
  fs::path candidate = strictly_resolved(task_dir);
  if (!platform::is_strictly_inside(root, candidate)) throw InvalidValueError(kOutsideRoot);
  if (!holds_marker(candidate)) throw InvalidValueError(kMarkerMissing);

  double now = options.now ? *options.now : platform::now_epoch_seconds();
  std::optional<double> modified = platform::modification_time(candidate);
  if (!modified) {
    throw platform::FileNotFoundError("No such file or directory: " + quoted(candidate));
  }
  if (now - *modified < options.min_age_seconds) return false;

  // A run keeps its directory's marker locked while it works in the directory: such a directory
  // is left, however old it looks. Under the lock the age is looked at again, since a run may
  // have used the directory between the first look and the lock.
  const fs::path marker = candidate / fs::path(TASK_MARKER_NAME);
  std::optional<platform::FileIdentity> before = platform::file_identity(marker);
  std::optional<platform::FileLock> lock;
  try {
    lock = platform::FileLock::try_acquire(marker, /*create=*/false);
  } catch (const platform::FileNotFoundError&) {
    return false;  // removed by another sweep meanwhile
  }
  if (!lock) return false;
  std::optional<platform::FileIdentity> after = platform::file_identity(marker);
  if (!before || !after || !after->same_file(*before)) return false;
  now = options.now ? *options.now : platform::now_epoch_seconds();
  modified = platform::modification_time(candidate);
  if (!modified || now - *modified < options.min_age_seconds) return false;

  remove_held_tree(candidate, *lock);
  return true;
}

}  // namespace ztr_vellum::task_dir_sweep
