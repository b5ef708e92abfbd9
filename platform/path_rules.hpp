#pragma once
// Lexical path rules of the two path flavours (POSIX and Windows), written as pure text
// functions so that both flavours can be tested on any host, and the comparisons of paths that
// the run archive and the task-directory sweep rely on. The functions without a flavour
// argument use the flavour of the platform we run on.
#include <filesystem>
#include <string>
#include <string_view>

namespace ztr_vellum::platform {

enum class PathFlavour { posix, windows };

#ifdef _WIN32
inline constexpr PathFlavour kNativePathFlavour = PathFlavour::windows;
#else
inline constexpr PathFlavour kNativePathFlavour = PathFlavour::posix;
#endif

// Normal text form of a path: uniform separators (backslashes on Windows), no doubled or
// trailing separators, no "." segments; ".." segments stay as written. "" and "." give ".".
std::string normal_path_text(std::string_view text, PathFlavour flavour = kNativePathFlavour);

// `dir` joined with `name` in the normal text form. A `name` that is itself absolute stands
// alone (on Windows a name with a root but no drive keeps the drive of `dir`).
std::string join_path_text(std::string_view dir, std::string_view name,
                           PathFlavour flavour = kNativePathFlavour);

// Absolute form without consulting links: a relative path is taken against `current_dir`, "."
// and ".." are folded away, separators are made uniform and a trailing separator is dropped.
std::string absolute_path_text(std::string_view text, std::string_view current_dir,
                               PathFlavour flavour = kNativePathFlavour);
// The same against the process's current directory.
std::string absolute_path_text(std::string_view text);

// Case normalisation for comparing paths: on Windows every letter lower-cased (simple
// per-character mapping) and forward slashes turned into backslashes; unchanged on POSIX.
std::string normcase_path_text(std::string_view text, PathFlavour flavour = kNativePathFlavour);

// The extended-length form of a Windows path, which the Windows API takes at any length and
// literally: a full path on a drive gets "\\?\" in front ("\\?\C:\dwg\a.json"), one on a share
// "\\?\UNC\" in place of its leading "\\" ("\\?\UNC\server\share\a.json"). Since nothing is
// normalised in that form, the path is normalised first ("/" made "\", "." and ".." folded,
// doubled and trailing separators dropped). A path in an extended or device form already
// ("\\?\", "\\.\", "\??\") and one that is not full (relative, on a drive without a root such
// as "C:a", or with a root but no drive such as "\a") are returned unchanged.
std::string extended_path_text(std::string_view text);

// The parts of it for a path that is full and normal already (as GetFullPathNameW makes it), in
// the system's UTF-16: whether it is in an extended or device form, and the form with the prefix.
bool has_extended_or_device_prefix(std::wstring_view text);
std::wstring with_extended_prefix(std::wstring_view full_path);
// The other way: the ordinary form of a path in the extended form ("\\?\C:\a" gives "C:\a",
// "\\?\UNC\server\share" gives "\\server\share"), as the system names files to people; any
// other path unchanged.
std::wstring without_extended_prefix(std::wstring_view path);

// UTF-8 text of a path in which a lone UTF-16 surrogate of a Windows file name is written as
// its three-byte form instead of failing (the bytes of the name as they are on POSIX).
std::string wtf8_path_text(const std::filesystem::path& path);

// Paths compared component by component, letter case ignored on Windows. The paths are taken as
// given: resolve them first when links matter.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `root` is a proper ancestor of `candidate` (compared like same_path); a path is
// never inside itself.
bool is_strictly_inside(const std::filesystem::path& root, const std::filesystem::path& candidate);

}  // namespace ztr_vellum::platform
