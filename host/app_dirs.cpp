#include "host/app_dirs.hpp"

#include <string>

#include "host/env_settings.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::host::app_dirs {

namespace fs = std::filesystem;
namespace platform = ztr_vellum::platform;

namespace {

// A directory setting, trimmed; an empty path when it is not given.
fs::path setting_path(const char* name) {
  std::string value = platform::trim(env_settings::get_env(name, ""));
  if (value.empty()) return {};
  return platform::path_from_utf8(value);
}

std::string environment_text(const char* name) {
  auto value = platform::environment_value(name);
  return value ? *value : std::string();
}

// The per-user base of the application's data: %APPDATA% on Windows, else $XDG_DATA_HOME,
// else ~/.local/share.
fs::path app_data_base() {
#ifdef _WIN32
  std::string appdata = environment_text("APPDATA");
  if (!appdata.empty()) return platform::path_from_utf8(appdata);
  return platform::home_directory() / "AppData" / "Roaming";
#else
  std::string xdg = environment_text("XDG_DATA_HOME");
  if (!xdg.empty()) return platform::path_from_utf8(xdg);
  return platform::home_directory() / ".local" / "share";
#endif
}

fs::path app_name_path() { return platform::path_from_utf8(env_settings::get_app_name()); }

}  // namespace

fs::path auth_root() {
  fs::path given = setting_path("ZT_AUTH_ROOT");
  if (!given.empty()) return given;
  // The token store's own default directory, so that every sign-in shares one token file.
#ifdef _WIN32
  std::string appdata = environment_text("APPDATA");
  if (!appdata.empty()) return platform::path_from_utf8(appdata) / app_name_path();
  return platform::home_directory() / ".config" / app_name_path();
#elif defined(__APPLE__)
  return platform::home_directory() / "Library" / "Application Support" / app_name_path();
#else
  return platform::home_directory() / ".config" / app_name_path();
#endif
}

fs::path config_data_root() {
  fs::path given = setting_path("ZT_CONFIG_DATA_ROOT");
  if (!given.empty()) return given;
  return app_data_base() / app_name_path() / "config";
}

fs::path log_root() {
  fs::path given = setting_path("ZT_LOG_ROOT");
  if (!given.empty()) return given;
  return app_data_base() / app_name_path() / "logs";
}

}  // namespace ztr_vellum::host::app_dirs
