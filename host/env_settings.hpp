#pragma once
// Stand-in for the surrounding application's settings module. A setting's value comes from the
// process environment, else from the top-level string keys of "ztr-vellum.toml" in the
// directory named by ZT_CONFIG_DIR (else beside the program), else the caller's default.
// An empty environment value counts as not given, as does an empty value in the file. The file
// is read anew at every call; a missing, unreadable or malformed file counts as absent. Integer,
// floating-point and boolean values of the file are given as their text ("8", "30.0", "true").
#include <string>

namespace ztr_vellum::host::env_settings {

std::string get_env(const std::string& name, const std::string& default_value);

// ZT_APP_NAME (trimmed), else "Zantaro".
std::string get_app_name();

}  // namespace ztr_vellum::host::env_settings
