#include "ztr_vellum/task_dir_sweep.hpp"

#include <cmath>
#include <string>
#include <system_error>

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

namespace detail {

fs::file_status status_following_links(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec && status.type() != fs::file_type::not_found) {
    if (ec == std::errc::too_many_symbolic_link_levels) {
      return fs::file_status(fs::file_type::not_found);
    }
    throw FileSystemError(platform::os_error_text(ec) + ": " + quoted(path));
  }
  return status;
}

}  // namespace detail

namespace {

bool exists_following_links(const fs::path& path) {
  return fs::exists(detail::status_following_links(path));
}

bool holds_marker(const fs::path& directory) {
  return fs::is_regular_file(detail::status_following_links(directory / fs::path(TASK_MARKER_NAME)));
}

}  // namespace

void mark_task_dir(const fs::path& task_dir) {
  platform::create_directories(task_dir);
  platform::write_file(task_dir / fs::path(TASK_MARKER_NAME),
                       platform::to_platform_text(TASK_MARKER_TEXT));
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

  platform::remove_tree_nofollow(candidate, TASK_MARKER_NAME);
  return true;
}

}  // namespace ztr_vellum::task_dir_sweep
