#include "platform/module_loader.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "platform/files.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#if defined(__GLIBC__)
#include <link.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#endif

namespace ztr_vellum::platform {

namespace {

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
  if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

bool valid_module_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
  });
}

#ifdef _WIN32
class WindowsModule final : public Module {
 public:
  WindowsModule(std::string name, std::filesystem::path file, HMODULE handle)
      : Module(std::move(name), std::move(file)), handle_(handle) {}
  void* find_symbol(const std::string& symbol) const override {
    return reinterpret_cast<void*>(::GetProcAddress(handle_, symbol.c_str()));
  }

 private:
  HMODULE handle_;
};

class SystemLoader final : public ModuleLoader {
 public:
  ModuleHandle open(const std::string& name, const std::filesystem::path& file) const override {
    // Dependencies come from the module's own directory and the system's, never from the
    // current directory or PATH.
    HMODULE h = ::LoadLibraryExW(file.c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (h == nullptr) {
      const DWORD e = ::GetLastError();
      // The system's text in UTF-8, not the ANSI code page the standard library gives it in.
      const std::string message =
          "cannot load module '" + name + "': " +
          os_error_text(std::error_code(static_cast<int>(e), std::system_category()));
      if (e == ERROR_MOD_NOT_FOUND) throw ModuleNotFoundError(message, name);
      throw ModuleLoadError(message, name);
    }
    return std::make_shared<WindowsModule>(name, file, h);
  }
};
#else
class DlModule final : public Module {
 public:
  DlModule(std::string name, std::filesystem::path file, void* handle)
      : Module(std::move(name), std::move(file)), handle_(handle) {}
  // No dlclose: code of the module may still be referenced through symbols taken from it.
  void* find_symbol(const std::string& symbol) const override {
    return ::dlsym(handle_, symbol.c_str());
  }

 private:
  void* handle_;
};

class SystemLoader final : public ModuleLoader {
 public:
  ModuleHandle open(const std::string& name, const std::filesystem::path& file) const override {
    void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* error = ::dlerror();
      const std::string detail = error ? error : "unknown error";
      const std::string message = "cannot load module '" + name + "': " + detail;
      // The file was there a moment ago, so a missing file here is a library it needs (or the
      // module went away in between): both count as a missing module.
      if (detail.find("cannot open shared object file: No such file or directory") !=
          std::string::npos) {
        throw ModuleNotFoundError(message, name);
      }
      throw ModuleLoadError(message, name);
    }
    return std::make_shared<DlModule>(name, file, h);
  }
};
#endif

}  // namespace

std::string module_file_name(std::string_view name) {
#ifdef _WIN32
  return std::string(name) + ".dll";
#else
  return "lib" + std::string(name) + ".so";
#endif
}

void prepend_module_dir(const std::filesystem::path& dir, bool allow_duplicate) {
  const std::filesystem::path entry = checked_dir(dir);
  auto& state = search_path_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!allow_duplicate) {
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

bool ModuleLoader::exists(const std::filesystem::path& file) const {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

const ModuleLoader& system_module_loader() {
  static const SystemLoader* loader = new SystemLoader();
  return *loader;
}

ModuleHandle load_module_by_name(const std::string& name,
                                 const std::vector<std::filesystem::path>& search_path,
                                 const ModuleLoader& loader) {
  if (!valid_module_name(name)) throw InvalidValueError("invalid module name: '" + name + "'");
  const std::string file_name = module_file_name(name);
  for (const auto& dir : search_path) {
    if (dir.empty() || !dir.is_absolute()) continue;  // never relative to the current directory
    const std::filesystem::path candidate = (dir / name / file_name).lexically_normal();
    if (loader.exists(candidate)) return loader.open(name, candidate);
  }
  throw ModuleNotFoundError("No module named '" + name + "'", name);
}

ModuleHandle load_module_by_name(const std::string& name) {
  return load_module_by_name(name, module_search_path(), system_module_loader());
}

std::filesystem::path program_file() {
#ifdef _WIN32
  std::wstring buffer(260, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw RuntimeError("cannot tell the program's file");
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::weakly_canonical(std::filesystem::path(buffer));
#elif defined(__APPLE__)
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
    throw RuntimeError("cannot tell the program's file");
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return std::filesystem::weakly_canonical(buffer);
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw RuntimeError("cannot tell the program's file: " + ec.message());
  return std::filesystem::weakly_canonical(path);
#endif
}

std::filesystem::path module_file_containing(const void* address) {
#ifdef _WIN32
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    throw RuntimeError("cannot tell which module holds an address");
  }
  std::wstring buffer(260, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw RuntimeError("cannot tell which module holds an address");
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::filesystem::weakly_canonical(std::filesystem::path(buffer));
#else
  Dl_info info{};
#if defined(__GLIBC__)
  link_map* map = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    throw RuntimeError("cannot tell which module holds an address");
  }
  // The main program's entry has an empty name.
  if (map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0')) return program_file();
#else
  if (::dladdr(address, &info) == 0) {
    throw RuntimeError("cannot tell which module holds an address");
  }
#endif
  if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') return program_file();
  const std::filesystem::path file(info.dli_fname);
  if (!file.is_absolute()) return program_file();
  return std::filesystem::weakly_canonical(file);
#endif
}

}  // namespace ztr_vellum::platform
