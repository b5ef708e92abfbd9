#pragma once
// Loading modules (shared libraries built as loadable modules) by name.
//
// The module search path is a process-wide ordered list of absolute directories. A module
// named N is found in directory D when the file D/N/<module file of N> exists:
//   Linux, macOS and other POSIX systems: "lib" + N + ".so" (CMake's MODULE library name),
//   Windows: N + ".dll".
// The first directory that holds it wins, and the file is opened by its absolute path
// (dlopen with RTLD_NOW | RTLD_LOCAL; LoadLibraryExW searching the module's own directory and
// the system directories for its dependencies). The current directory is never searched:
// the path holds absolute directories only. Loaded modules stay loaded for the life of the
// process (their code may be referenced from anywhere once a symbol was taken).
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"

namespace ztr_vellum::platform {

// A module was found but could not be loaded (not a valid module, unresolved symbols, a
// missing symbol that the caller needs, ...).
class ModuleLoadError : public RuntimeError {
 public:
  ModuleLoadError(const std::string& message, std::string module_name)
      : RuntimeError(message), module_name_(std::move(module_name)) {}
  const std::string& module_name() const noexcept { return module_name_; }

 private:
  std::string module_name_;
};

// A module is missing: no directory of the search path holds it, or its file exists but a
// library it needs cannot be found. what() is "No module named '<name>'" in the first case.
class ModuleNotFoundError : public ModuleLoadError {
 public:
  using ModuleLoadError::ModuleLoadError;
};

// The file name of module `name` inside its directory ("libfoo.so", "foo.dll").
std::string module_file_name(std::string_view name);

// --- the process-wide module search path (thread-safe) -------------------------------------
// It starts empty. prepend_module_dir puts `dir` in front; an equal entry elsewhere in the list
// is removed unless `allow_duplicate` is true (lookups give the same result either way, the
// first match wins). Throws InvalidValueError for a relative or empty path.
void prepend_module_dir(const std::filesystem::path& dir, bool allow_duplicate = false);
std::vector<std::filesystem::path> module_search_path();
// Replaces the whole list (program start-up, tests). Same checks as prepend_module_dir.
void set_module_search_path(std::vector<std::filesystem::path> dirs);

// --- modules and loaders -------------------------------------------------------------------
class Module {
 public:
  Module(std::string name, std::filesystem::path file)
      : name_(std::move(name)), file_(std::move(file)) {}
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& file() const noexcept { return file_; }

  // The address of an exported symbol, nullptr when the module has none of that name.
  virtual void* find_symbol(const std::string& symbol) const = 0;
  // Same, but a missing symbol throws ModuleLoadError
  // ("module '<name>' has no symbol '<symbol>'").
  void* symbol(const std::string& symbol) const;
  // symbol() cast to a function or object pointer type: symbol_as<int (*)()>("answer").
  template <class Pointer>
  Pointer symbol_as(const std::string& symbol_name) const {
    return reinterpret_cast<Pointer>(symbol(symbol_name));
  }

 private:
  std::string name_;
  std::filesystem::path file_;
};
using ModuleHandle = std::shared_ptr<const Module>;

// How a module file is tested for and opened. The system's loader opens real files; tests of a
// search give a fake.
class ModuleLoader {
 public:
  virtual ~ModuleLoader() = default;
  // Whether `file` is there to be opened. Default: it exists and is not a directory.
  virtual bool exists(const std::filesystem::path& file) const;
  // Opens module `name` from the absolute path `file`. Throws ModuleNotFoundError when a library
  // it needs is missing, ModuleLoadError for every other failure.
  virtual ModuleHandle open(const std::string& name, const std::filesystem::path& file) const = 0;
};

// The loader over dlopen / LoadLibraryExW.
const ModuleLoader& system_module_loader();

// Finds module `name` in `search_path` (first directory that holds it; relative entries are
// skipped) and opens it with `loader`. Throws InvalidValueError for a name that is empty, "."
// or "..", or holds anything but letters, digits, "_", "-" and "."; ModuleNotFoundError
// ("No module named '<name>'") when no directory holds it; what `loader.open` throws.
ModuleHandle load_module_by_name(const std::string& name,
                                 const std::vector<std::filesystem::path>& search_path,
                                 const ModuleLoader& loader);
// Same with the process-wide search path and the system's loader.
ModuleHandle load_module_by_name(const std::string& name);

// The absolute path, links resolved, of the executable or shared library whose code holds
// `address` (pass the address of one of its functions). Throws RuntimeError when it cannot
// be told.
std::filesystem::path module_file_containing(const void* address);

// The absolute path, links resolved, of the running program.
std::filesystem::path program_file();

}  // namespace ztr_vellum::platform
