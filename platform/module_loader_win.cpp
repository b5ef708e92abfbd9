// Loading modules over LoadLibraryExW.
#ifdef _WIN32
#include <windows.h>

#include <system_error>

#include "platform/files.hpp"
#include "platform/long_path.hpp"
#include "platform/module_loader.hpp"
#include "platform/path_rules.hpp"

namespace ztr_vellum::platform {

namespace {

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
    HMODULE h = ::LoadLibraryExW(system_path(file).c_str(), nullptr,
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

// The file of a loaded module (nullptr: the program) as an absolute path with its links resolved,
// in the ordinary form: a module loaded by its extended form is named in that form by the
// system. RuntimeError with `failure` when the system cannot tell.
std::filesystem::path file_of_module(HMODULE module, const char* failure) {
  std::wstring buffer(260, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw RuntimeError(failure);
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return resolved_path(std::filesystem::path(without_extended_prefix(buffer)));
}

}  // namespace

std::string module_file_name(std::string_view name) { return std::string(name) + ".dll"; }

bool ModuleLoader::exists(const std::filesystem::path& file) const {
  const DWORD attributes = ::GetFileAttributesW(system_path(file).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

const ModuleLoader& system_module_loader() {
  static const SystemLoader* loader = new SystemLoader();
  return *loader;
}

std::filesystem::path program_file() { return file_of_module(nullptr, "cannot tell the program's file"); }

std::filesystem::path module_file_containing(const void* address) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    throw RuntimeError("cannot tell which module holds an address");
  }
  return file_of_module(module, "cannot tell which module holds an address");
}

}  // namespace ztr_vellum::platform
#endif
