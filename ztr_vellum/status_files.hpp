#pragma once
// The place of the panel's stable status file.
#include <filesystem>
#include <optional>
#include <string_view>

namespace ztr_vellum::status_files {

inline constexpr std::string_view PALETTE_STATUS_FILE_NAME = "palette-status.json";
// Folder of the stable status file under the application's log root.
inline constexpr std::string_view PALETTE_STATUS_DIR_NAME = "dist-run-log";

// The given path with a leading "~" expanded, made absolute and resolved (links followed, dot
// segments removed); nothing or an empty path: "dist-run-log/palette-status.json" under the
// log root, resolved. Nothing is created or tested; errors of the log root reach the caller.
std::filesystem::path resolve_palette_status_file(
    const std::optional<std::filesystem::path>& explicit_path = std::nullopt);

}  // namespace ztr_vellum::status_files
