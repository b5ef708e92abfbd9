#include "ztr_vellum/model_resolution.hpp"

#include "host/env_settings.hpp"
#include "platform/text.hpp"
#include "ztr_vellum/model_prefs.hpp"

namespace ztr_vellum::model_resolution {

std::string get_env_model() {
  return platform::trim(host::env_settings::get_env("ZT_TRANSLATOR_MODEL", ""));
}

std::string resolve_translator_model(const ResolveTranslatorModelOptions& options) {
  std::string model = platform::trim(options.cli_model);
  if (!model.empty()) return model;

  const Json* input = options.input_data;
  if (input != nullptr && input->is_object() && !input->empty()) {
    auto it = input->find("model");
    if (it != input->end() && it->is_string()) {
      model = platform::trim(it->get_ref<const std::string&>());
      if (!model.empty()) return model;
    }
  }

  model = model_prefs::get_selected_model();
  if (!model.empty()) return model;
  return get_env_model();
}

}  // namespace ztr_vellum::model_resolution
