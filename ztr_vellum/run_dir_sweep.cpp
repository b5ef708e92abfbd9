#include "ztr_vellum/run_dir_sweep.hpp"

#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "ztr_vellum/task_dir_sweep.hpp"

namespace ztr_vellum::run_dir_sweep {

namespace fs = std::filesystem;

// Links are followed: a link that leads nowhere or into a loop of links names nothing (it is
// neither a directory nor a marker); any other failure to examine a path is an error.
std::int64_t cleanup_stale_task_dirs(const fs::path& run_root, const SweepOptions& options) {
  if (platform::entry_kind(run_root) == platform::EntryKind::none) return 0;

  // The platform's listing: the standard library's cannot list a folder of a long path on Windows.
  const std::vector<fs::path> entries = platform::list_directory(run_root);

  std::int64_t removed = 0;
  for (const fs::path& entry : entries) {
    if (platform::entry_kind(entry) != platform::EntryKind::directory) continue;
    if (platform::entry_kind(entry / fs::path(task_dir_sweep::TASK_MARKER_NAME)) != platform::EntryKind::file) continue;
    try {
      if (task_dir_sweep::cleanup_task_dir(
              run_root, entry,
              {.keep = false, .min_age_seconds = options.min_age_seconds, .now = options.now})) {
        ++removed;
      }
    } catch (const platform::FileSystemError&) {
      // This directory stays as far as it was not removed; the others are still swept.
    } catch (const platform::InvalidValueError&) {
    } catch (const fs::filesystem_error&) {
    }
  }
  return removed;
}

}  // namespace ztr_vellum::run_dir_sweep
