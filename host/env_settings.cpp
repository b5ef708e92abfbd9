#include "host/env_settings.hpp"

#include <filesystem>
#include <optional>

#include <toml++/toml.h>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::host::env_settings {

namespace fs = std::filesystem;
namespace platform = ztr_vellum::platform;

namespace {

constexpr const char* kConfigFileName = "ztr-vellum.toml";

fs::path config_directory() {
  auto named = platform::environment_value("ZT_CONFIG_DIR");
  if (named && !named->empty()) return platform::path_from_utf8(*named);
  fs::path program = platform::executable_path();
  if (program.empty()) return {};
  return program.parent_path();
}

// The text of a top-level setting of the configuration file; nullopt when the file or the key
// is missing, the file is unreadable or malformed, or the value is not a single scalar.
std::optional<std::string> file_value(const std::string& name) {
  fs::path directory = config_directory();
  if (directory.empty()) return std::nullopt;
  fs::path file = directory / kConfigFileName;
  if (platform::entry_kind_or_none(file) != platform::EntryKind::file) return std::nullopt;
  std::string content;
  try {
    content = platform::read_file(file);
  } catch (const platform::RuntimeError&) {
    return std::nullopt;
  }
  toml::table table;
#if TOML_EXCEPTIONS
  try {
    table = toml::parse(content, platform::path_text(file));
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
#else
  toml::parse_result result = toml::parse(content, platform::path_text(file));
  if (!result) return std::nullopt;
  table = std::move(result).table();
#endif
  const toml::node* node = table.get(name);
  if (node == nullptr) return std::nullopt;
  if (auto text = node->value_exact<std::string>()) return *text;
  if (auto integer = node->value_exact<std::int64_t>()) return std::to_string(*integer);
  if (auto number = node->value_exact<double>()) return platform::float_text(*number);
  if (auto flag = node->value_exact<bool>()) return std::string(*flag ? "true" : "false");
  return std::nullopt;
}

}  // namespace

std::string get_env(const std::string& name, const std::string& default_value) {
  auto value = platform::environment_value(name);
  if (value && !value->empty()) return *value;
  auto from_file = file_value(name);
  if (from_file && !from_file->empty()) return *from_file;
  return default_value;
}

std::string get_app_name() {
  std::string name = platform::trim(get_env("ZT_APP_NAME", ""));
  return name.empty() ? std::string("Zantaro") : name;
}

}  // namespace ztr_vellum::host::env_settings
