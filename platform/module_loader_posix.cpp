// Loading modules over dlopen.
#ifndef _WIN32
#include <dlfcn.h>
#if defined(__GLIBC__)
#include <link.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <system_error>

#include "platform/module_loader.hpp"

namespace ztr_vellum::platform {

namespace {

// Loads modules through dlopen and asks the dynamic linker which file a code address belongs to.
// SystemLoader turns a null handle into one of two exceptions and wraps a good one in a DlModule;
// dropping the last ModuleHandle frees that object but leaves the library loaded.
// module_file_containing falls back on program_file when the linker's answer names no absolute
// file.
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
    // RTLD_NOW resolves the module's functions here, so an unresolved one fails the load and not
    // some later call. RTLD_LOCAL keeps its symbols out of later lookups by other libraries, so
    // two modules can export the same name.
    void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      // dlerror forgets its message once read, so it is called a single time and the text copied
      // at once.
      const char* error = ::dlerror();
      const std::string detail = error ? error : "unknown error";
      const std::string message = "cannot load module '" + name + "': " + detail;
      // The file was there a moment ago, so a missing file here is a library it needs (or the
      // module went away in between): both count as a missing module.
      if (detail.find("cannot open shared object file: No such file or directory") !=
          std::string::npos) {
        throw ModuleNotFoundError(message, name);
      }
      // Any text that does not match exactly ends up here, for example an undefined symbol or a
      // file in the wrong format.
      throw ModuleLoadError(message, name);
    }
    return std::make_shared<DlModule>(name, file, h);
  }
};

}  // namespace

std::string module_file_name(std::string_view name) { return "lib" + std::string(name) + ".so"; }

bool ModuleLoader::exists(const std::filesystem::path& file) const {
  std::error_code ec;
  // status follows links, so a link to a regular file counts. An error, such as a directory that
  // may not be read, makes the file count as absent and the search moves on.
  const auto status = std::filesystem::status(file, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

const ModuleLoader& system_module_loader() {
  // Never deleted, so the reference stays valid even while static objects are being destroyed.
  static const SystemLoader* loader = new SystemLoader();
  return *loader;
}

std::filesystem::path program_file() {
#if defined(__APPLE__)
  // The first call has no buffer and only stores the needed size, which includes the terminator;
  // the resize further down cuts the string at that terminator.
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
  // This link points at the running program's file, whatever name it was started under.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw RuntimeError("cannot tell the program's file: " + ec.message());
  return std::filesystem::weakly_canonical(path);
#endif
}

std::filesystem::path module_file_containing(const void* address) {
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
  // A relative name is taken for the main program, which the linker may report as it was typed,
  // such as "./app". Modules opened through load_module_by_name have absolute paths and get past
  // this check.
  if (!file.is_absolute()) return program_file();
  return std::filesystem::weakly_canonical(file);
}

}  // namespace ztr_vellum::platform
#endif
