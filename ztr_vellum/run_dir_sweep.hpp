#pragma once
// The sweep of stale task directories directly below a run root.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace ztr_vellum::run_dir_sweep {

// Default minimum age of a task directory for the sweep: one day.
inline constexpr std::int64_t DEFAULT_RETENTION_SECONDS = 86400;

struct SweepOptions {
  double min_age_seconds = static_cast<double>(DEFAULT_RETENTION_SECONDS);
  std::optional<double> now = std::nullopt;  // seconds since the epoch; nullopt: the clock of each removal
};

// Hands every direct subdirectory of `run_root` (a link to a directory counts) that holds a
// regular marker file to task_dir_sweep::cleanup_task_dir and returns how many were removed.
// A directory that a run holds (its marker locked) is left, however old it looks. A missing
// run root gives 0. File-system and invalid-value errors of a single directory's
// removal are swallowed (that directory is not counted, the sweep goes on); errors of listing
// the root or of testing an entry reach the caller.
std::int64_t cleanup_stale_task_dirs(const std::filesystem::path& run_root,
                                     const SweepOptions& options = {});

}  // namespace ztr_vellum::run_dir_sweep
