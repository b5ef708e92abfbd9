// The confirmation before a run with a high-cost model.
#include <string_view>

#include "platform/dialog.hpp"
#include "platform/text.hpp"
#include "ztr_vellum/model_catalog_cmds.hpp"
#include "ztr_vellum/model_prefs.hpp"
#include "ztr_vellum/notes_cli.hpp"

namespace ztr_vellum::notes_cli::detail {

namespace {

constexpr std::string_view kTimesSign = "倍";

const Json& member(const Json& object, const char* key) {
  static const Json kNull = nullptr;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

}  // namespace

double _model_multiplier_float(const Json& value) {
  try {
    if (platform::is_empty(value)) return 1.0;
    std::string text = platform::lower(platform::trim(platform::text_form(value)));
    if (text.empty()) return 1.0;
    if (text.front() == 'x') text = platform::trim(std::string_view(text).substr(1));
    if (text.size() >= kTimesSign.size() &&
        std::string_view(text).substr(text.size() - kTimesSign.size()) == kTimesSign) {
      text = platform::trim(std::string_view(text).substr(0, text.size() - kTimesSign.size()));
    }
    return platform::parse_number(text).value_or(1.0);
  } catch (...) {
    // A stored value that cannot even be read as text (bad bytes) counts as no multiplier.
    return 1.0;
  }
}

std::string _high_cost_confirm_message(const std::string& model_name, const std::string& rate_text) {
  return "当前选择的是 " + rate_text + " 模型：" + model_name + "。\n\n" +
         "该模型可能快速消耗额度，是否继续翻译？";
}

std::string _show_high_cost_confirm_dialog(const std::string& model_name,
                                           const std::string& rate_text) {
  return platform::ask_yes_no(HIGH_COST_CONFIRM_CAPTION,
                              _high_cost_confirm_message(model_name, rate_text));
}

void _confirm_high_cost_model_cli(const std::string& model) {
  std::optional<Json> model_info = model_prefs::get_cached_translator_model(model);
  if (!model_info) {
    model_catalog_cmds::refresh_model_catalog(model_catalog_cmds::default_model_info_path());
    model_info = model_prefs::get_cached_translator_model(model);
    if (!model_info) return;
  }
  const Json& raw_model = member(*model_info, "model");
  const std::string target_model =
      platform::trim(platform::is_empty(raw_model) ? std::string() : platform::text_form(raw_model));
  const double multiplier = _model_multiplier_float(member(*model_info, "quota_multiplier"));
  if (multiplier < HIGH_COST_CONFIRM_MULTIPLIER) return;
  if (model_prefs::get_high_cost_confirmed_model() == target_model) return;

  const Json& raw_name = member(*model_info, "display_name");
  const std::string display_name =
      platform::is_empty(raw_name) ? target_model : platform::text_form(raw_name);
  const std::string rate_text = _general_number(multiplier) + std::string(kTimesSign);

  if (_show_high_cost_confirm_dialog(display_name, rate_text) == "yes") {
    model_prefs::set_high_cost_confirmed_model(target_model);
    return;
  }
  throw HighCostModelCancelled("已取消高倍率模型翻译：" + display_name + "【" + rate_text + "】");
}

}  // namespace ztr_vellum::notes_cli::detail
