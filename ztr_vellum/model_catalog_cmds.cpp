#include "ztr_vellum/model_catalog_cmds.hpp"

#include <string>

#include "host/app_dirs.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "ztr_vellum/model_prefs.hpp"

namespace ztr_vellum::model_catalog_cmds {

namespace tg = translator_gateway;

fs::path default_model_info_path() {
  return host::app_dirs::config_data_root() / fs::path(MODEL_INFO_FILE_NAME);
}

Json refresh_model_catalog(const fs::path& output_path) {
  const fs::path target = output_path.empty() ? default_model_info_path() : output_path;
  return model_prefs::detail::refresh_snapshot(target, [] {
    const tg::TranslatorModelsResult result = tg::get_translator_models();
    Json items = detail::_model_items(result);

    std::set<std::string> offered;
    for (const Json& item : items) offered.insert(platform::trim(item["model"].get<std::string>()));
    const std::string selected = model_prefs::get_selected_model();
    if (!selected.empty() && offered.count(selected) == 0) {
      // The service no longer offers it; clearing it also forgets the confirmed high-cost model.
      model_prefs::set_selected_model("");
    }

    Json snapshot = Json::object();
    snapshot["schema_version"] = 1;
    snapshot["updated_at"] = platform::local_timestamp();
    snapshot["default_model"] = platform::trim(result.default_model);
    snapshot["models"] = std::move(items);
    snapshot["error"] = "";
    return snapshot;
  });
}

Json set_model_selection(std::string_view model, const fs::path& catalog_path) {
  const fs::path path = catalog_path.empty() ? default_model_info_path() : catalog_path;
  const std::string selection = platform::trim(model);
  // Read also for the empty selection, so a snapshot with bad bytes fails every selection alike.
  const std::optional<Json> catalog = detail::_read_catalog(path);
  if (!selection.empty() && detail::_catalog_models(catalog).count(selection) == 0) {
    throw platform::InvalidValueError("模型不在当前可用模型列表中：" + selection);
  }
  model_prefs::set_selected_model(selection);

  Json result;
  if (catalog && !catalog->empty()) {
    result = *catalog;
  } else {
    result = Json::object();
    result["schema_version"] = 1;
    result["default_model"] = "";
    result["models"] = Json::array();
  }
  result["selected_model"] = selection;
  return result;
}

namespace detail {

Json _model_items(const tg::TranslatorModelsResult& result) {
  Json items = Json::array();
  for (const tg::TranslatorModelInfo& info : result.models) {
    Json item = Json::object();
    item["model"] = info.model;
    item["display_name"] = info.display_name.empty() ? info.model : info.display_name;
    item["description"] = info.description;
    item["quota_multiplier"] = info.quota_multiplier;
    item["is_default"] = info.is_default;
    items.push_back(std::move(item));
  }
  return items;
}

std::set<std::string> _catalog_models(const std::optional<Json>& catalog) {
  std::set<std::string> names;
  if (!catalog || !catalog->is_object()) return names;
  auto models = catalog->find("models");
  if (models == catalog->end() || !models->is_array()) return names;
  for (const Json& entry : *models) {
    if (!entry.is_object()) continue;
    auto name = entry.find("model");
    std::string text = model_prefs::detail::stored_text(name == entry.end() ? nullptr : &*name);
    if (!text.empty()) names.insert(std::move(text));
  }
  return names;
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

}  // namespace ztr_vellum::model_catalog_cmds
