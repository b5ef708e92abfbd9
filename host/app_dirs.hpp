#pragma once
// Stand-in for the surrounding application's directories module. Each directory comes from its
// setting (read through get_env at every call) or lies under the user's application-data
// directory. None of them is created here.
#include <filesystem>

namespace ztr_vellum::host::app_dirs {

// ZT_AUTH_ROOT, else the token store's default directory for the application name
// (%APPDATA%/<app> on Windows, ~/.config/<app> elsewhere), so every sign-in shares one file.
std::filesystem::path auth_root();
// ZT_CONFIG_DATA_ROOT, else <app data>/<app>/config.
std::filesystem::path config_data_root();
// ZT_LOG_ROOT, else <app data>/<app>/logs.
std::filesystem::path log_root();

}  // namespace ztr_vellum::host::app_dirs
