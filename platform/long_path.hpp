#pragma once
// Paths of any length for the system's file API.
#include <filesystem>

namespace ztr_vellum::platform {

// The form of `path` to hand to the system's API. On Windows the extended-length form
// (extended_path_text of path_rules: "\\?\C:\...", "\\?\UNC\server\share\...") of the path made
// full as the system makes it (GetFullPathNameW: against the current directory, "/" made "\",
// "." and ".." folded), so that a path longer than 260 characters reaches the file system; a path
// in an extended or device form already, and the empty path, as given. Elsewhere the path as
// given: the system takes paths of any length.
#ifdef _WIN32
std::filesystem::path system_path(const std::filesystem::path& path);
#else
inline std::filesystem::path system_path(const std::filesystem::path& path) { return path; }
#endif

}  // namespace ztr_vellum::platform
