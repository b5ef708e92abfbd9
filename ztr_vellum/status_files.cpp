#include "ztr_vellum/status_files.hpp"

#include "host/app_dirs.hpp"
#include "platform/files.hpp"

namespace ztr_vellum::status_files {

namespace fs = std::filesystem;

fs::path resolve_palette_status_file(const std::optional<fs::path>& explicit_path) {
  if (explicit_path && !explicit_path->empty()) {
    return platform::resolved_path(platform::expand_user(*explicit_path));
  }
  return platform::resolved_path(host::app_dirs::log_root() / fs::path(PALETTE_STATUS_DIR_NAME) /
                                 fs::path(PALETTE_STATUS_FILE_NAME));
}

}  // namespace ztr_vellum::status_files
