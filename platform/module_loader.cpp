// The module search path and the search for a module by name, which both systems share; each
// system's loader is in module_loader_posix.cpp and module_loader_win.cpp.
#include "platform/module_loader.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

namespace ztr_vellum::platform {

namespace {

// Keeps one process-wide list of module directories behind a mutex and finds a module by trying
// directories from front to back. Entries are checked and normalised on their way in, so different
// spellings of one path compare equal when duplicates are removed. A lookup by name alone works on
// a copy of the list: the lock is not held while files are tested and opened, and changes made
// meanwhile do not affect that lookup.
struct SearchPath {
  std::mutex mutex;
  std::vector<std::filesystem::path> dirs;
};

// Never destroyed: modules may be looked up from threads that outlive static destruction.
SearchPath& search_path_state() {
  static SearchPath* state = new SearchPath();
  return *state;
}

std::filesystem::path checked_dir(const std::filesystem::path& dir) {
  if (dir.empty() || !dir.is_absolute()) {
    throw InvalidValueError("module directories must be absolute paths: '" + dir.string() + "'");
  }
  std::filesystem::path normal = dir.lexically_normal();
  // lexically_normal keeps a trailing slash, which would make "/opt/mods/" differ from
  // "/opt/mods"; the parent path drops it. The root has no file name either and is left alone.
  // Links are not resolved.
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

bool valid_module_name(std::string_view name) {
  // Both dot names would pass the character test below, yet they would lead out of the module's
  // own subdirectory. Separators fail that test, so a name is always a single path component.
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
  });
}

}  // namespace

void prepend_module_dir(const std::filesystem::path& dir, bool allow_duplicate) {
  // Checked before the lock is taken, so a bad path throws with the list unchanged.
  const std::filesystem::path entry = checked_dir(dir);
  auto& state = search_path_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!allow_duplicate) {
    // With the list [a, b], prepending b gives [b, a]; with allow_duplicate it gives [b, a, b].
    state.dirs.erase(std::remove(state.dirs.begin(), state.dirs.end(), entry), state.dirs.end());
  }
  state.dirs.insert(state.dirs.begin(), entry);
}

std::vector<std::filesystem::path> module_search_path() {
  auto& state = search_path_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.dirs;
}

void set_module_search_path(std::vector<std::filesystem::path> dirs) {
  // The whole new list is checked before the old one is touched, so one bad entry throws and
  // leaves the current path in force.
  for (auto& d : dirs) d = checked_dir(d);
  auto& state = search_path_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.dirs = std::move(dirs);
}

void* Module::symbol(const std::string& symbol_name) const {
  void* address = find_symbol(symbol_name);
  if (address == nullptr) {
    throw ModuleLoadError("module '" + name_ + "' has no symbol '" + symbol_name + "'", name_);
  }
  return address;
}

ModuleHandle load_module_by_name(const std::string& name,
                                 const std::vector<std::filesystem::path>& search_path,
                                 const ModuleLoader& loader) {
  if (!valid_module_name(name)) throw InvalidValueError("invalid module name: '" + name + "'");
  const std::string file_name = module_file_name(name);
  for (const auto& dir : search_path) {
    if (dir.empty() || !dir.is_absolute()) continue;  // never relative to the current directory
    const std::filesystem::path candidate = (dir / name / file_name).lexically_normal();
    // The first existing file decides: if opening it throws, the error goes to the caller and
    // later directories are not tried.
    if (loader.exists(candidate)) return loader.open(name, candidate);
  }
  throw ModuleNotFoundError("No module named '" + name + "'", name);
}

ModuleHandle load_module_by_name(const std::string& name) {
  return load_module_by_name(name, module_search_path(), system_module_loader());
}

}  // namespace ztr_vellum::platform
