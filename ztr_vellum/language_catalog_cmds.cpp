#include "ztr_vellum/language_catalog_cmds.hpp"

#include <string>

#include "host/app_dirs.hpp"
#include "platform/clock.hpp"
#include "ztr_vellum/model_prefs.hpp"

namespace ztr_vellum::language_catalog_cmds {

namespace tg = translator_gateway;

fs::path default_language_info_path() {
  return host::app_dirs::config_data_root() / fs::path(LANGUAGE_INFO_FILE_NAME);
}

Json refresh_language_catalog(const fs::path& output_path) {
  const fs::path target = output_path.empty() ? default_language_info_path() : output_path;
  return model_prefs::detail::refresh_snapshot(target, [] {
    const tg::TranslatorLanguagesResult result = tg::get_translator_languages();
    Json snapshot = Json::object();
    snapshot["schema_version"] = 1;
    snapshot["updated_at"] = platform::local_timestamp();
    snapshot["languages"] = detail::_language_items(result);
    snapshot["error"] = "";
    return snapshot;
  });
}

namespace detail {

Json _language_items(const tg::TranslatorLanguagesResult& result) {
  Json items = Json::array();
  for (const tg::TranslatorLanguageInfo& info : result.languages) {
    Json item = Json::object();
    item["code"] = info.code;
    item["display_name"] = info.display_name.empty() ? info.code : info.display_name;
    item["direction"] = info.direction.empty() ? std::string("ltr") : info.direction;
    item["supports_source"] = info.supports_source;
    item["supports_target"] = info.supports_target;
    items.push_back(std::move(item));
  }
  return items;
}

void _write_json_atomic(const fs::path& path, const Json& data) {
  model_prefs::detail::write_snapshot(path, data);
}

std::optional<Json> _read_catalog(const fs::path& path) {
  return model_prefs::detail::read_snapshot(path);
}

void _write_error(const fs::path& path, std::string_view message) {
  model_prefs::detail::write_snapshot_error(path, message);
}

}  // namespace detail

}  // namespace ztr_vellum::language_catalog_cmds
