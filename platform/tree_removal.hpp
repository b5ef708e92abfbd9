#pragma once
// Removal of a directory tree that never follows a link: symbolic links (and, on Windows,
// junctions and every other reparse point) found inside the tree are removed themselves and
// never entered, so nothing outside the tree is ever touched.
#include <filesystem>
#include <string_view>

namespace ztr_vellum::platform {

// True when the entry at `path` itself is a symbolic link or (Windows) a reparse point; false
// when it is anything else or nothing is there.
bool is_link_entry(const std::filesystem::path& path);

// Removes `directory` with everything in it, depth first. The entry named `remove_last`
// directly inside `directory` (when given and present) is removed after every other entry, just
// before the directory itself, so that a removal stopped part-way leaves it in place.
// The removal stops at the first failure with FileSystemError (what was removed stays removed).
// `directory` itself must be a real directory: a link or a file there is refused with
// FileSystemError and left alone; nothing there gives FileNotFoundError.
void remove_tree_nofollow(const std::filesystem::path& directory, std::string_view remove_last = {});

}  // namespace ztr_vellum::platform
