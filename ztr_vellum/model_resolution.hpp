#pragma once
// The translator model of a run, from four sources in a fixed order: the command line, the
// run's input JSON, the selection saved from the panel, the environment setting.
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace ztr_vellum::model_resolution {

using platform::Json;

// "ZT_TRANSLATOR_MODEL" through get_env with the empty default, trimmed.
std::string get_env_model();

struct ResolveTranslatorModelOptions {
  // The driver's --model text.
  std::string cli_model;
  // The run's input JSON; ignored unless it is a non-empty object.
  const Json* input_data = nullptr;
};

// The first non-empty of: cli_model trimmed; the input's "model" when it is a text that is not
// blank, trimmed; the saved selection; the environment's model. The settings file is read only
// when the first two give nothing, the environment only when the settings give nothing too.
// An empty result means the request names no model and the service uses its default.
// A settings file that is not valid UTF-8 throws platform::DecodeError when it is read.
std::string resolve_translator_model(const ResolveTranslatorModelOptions& options = {});

}  // namespace ztr_vellum::model_resolution
