#pragma once
// Task directories: the marker that makes a directory of the run archive removable, and the
// guarded removal of one stale task directory.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/file_lock.hpp"

namespace ztr_vellum::task_dir_sweep {

// Name of the marker file that stands in every task directory.
inline constexpr std::string_view TASK_MARKER_NAME = ".ztr-task";
// Text of the marker (one line, written in text mode).
inline constexpr std::string_view TASK_MARKER_TEXT = "ZTR\n";

// Creates `task_dir` with its missing parents (an existing one is fine) and writes the marker
// in it, replacing an earlier one. File-system errors reach the caller.
void mark_task_dir(const std::filesystem::path& task_dir);

// Holds a task directory for a run that works in it: makes and marks it as mark_task_dir does
// and returns a shared lock of its marker, which the run keeps for as long as it uses the
// directory. Other runs of the same drawing hold it at the same time; the sweep leaves a
// directory whose marker is locked alone. The marker is rewritten in place,
// never replaced, since the lock is the file's own. A sweep that removed the directory while
// this waited for the lock is noticed (the marker locked is no longer the one at its name), and
// the directory is made and marked again. FileSystemError when the lock cannot be had within
// `timeout_seconds` (a sweep holds it only while it removes a stale directory).
platform::FileLock hold_task_dir(const std::filesystem::path& task_dir,
                                 double timeout_seconds = 60.0);

struct CleanupOptions {
  bool keep = false;               // true: leave the directory, examine nothing
  double min_age_seconds = 3600.0; // the directory must be unchanged for at least this long
  std::optional<double> now = std::nullopt;  // seconds since the epoch; nullopt: the system clock
};

// Removes one task directory when it is safe and stale. In this order:
//  1. options.keep: false;
//  2. nothing at `task_dir`: false;
//  3. the run root and the candidate are resolved (absolute, links followed);
//  4. a candidate that is the root or does not lie below it (compared component by component,
//     letter case ignored on Windows): InvalidValueError "任务目录不在允许的运行根目录内";
//  5. no regular marker file in the candidate: InvalidValueError "任务目录缺少 ZTR 标记";
//  6. age = now minus the candidate's modification time (epoch seconds from the OS); an age
//     below min_age_seconds (a negative age too): false;
//  7. a directory in use is left (false): its marker is locked by a run (hold_task_dir), which
//     this takes exclusively without waiting; under that lock the age is looked at again;
//  8. the candidate is removed with everything in it and true returned. Links inside it are
//     removed, never followed; the marker goes last, so a removal that stops part-way (the
//     FileSystemError reaches the caller) leaves a marked directory that a later sweep retries.
// A NaN min_age_seconds or now is refused with InvalidValueError (it would pass every age).
bool cleanup_task_dir(const std::filesystem::path& run_root, const std::filesystem::path& task_dir,
                      const CleanupOptions& options = {});

}  // namespace ztr_vellum::task_dir_sweep
