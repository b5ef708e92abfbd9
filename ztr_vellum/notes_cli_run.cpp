// One translation run: input JSON to output JSON, with its status stages, archive, history and
// the failure road that answers every failure of the run.
#include <iostream>
#include <system_error>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "ztr_vellum/char_metrics.hpp"
#include "ztr_vellum/history_log.hpp"
#include "ztr_vellum/json_io.hpp"
#include "ztr_vellum/model_resolution.hpp"
#include "ztr_vellum/notes_cli.hpp"
#include "ztr_vellum/progress_feed.hpp"
#include "ztr_vellum/run_archive.hpp"
#include "ztr_vellum/run_dir_sweep.hpp"
#include "ztr_vellum/status_files.hpp"
#include "ztr_vellum/task_naming.hpp"
#include "ztr_vellum/xlate_entry.hpp"

namespace ztr_vellum::notes_cli {

namespace {

using progress_feed::TranslationStatusReporter;
using run_archive::RunLogPaths;

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// "dwg_name"/"dwg_dir" for the stages: "" only when the key is missing; null shows as "None".
std::string drawing_text(const Json& input, const char* key) {
  const Json* v = member(input, key);
  return v ? platform::text_form(*v) : std::string();
}

// Text form of an input value, `fallback` when it is empty.
std::string text_or(const Json& input, const char* key, const char* fallback) {
  const Json* v = member(input, key);
  if (v == nullptr || platform::is_empty(*v)) return fallback;
  return platform::text_form(*v);
}

// Number form of an input value, `fallback` when it is empty.
double number_or(const Json& input, const char* key, double fallback) {
  const Json* v = member(input, key);
  if (v == nullptr || platform::is_empty(*v)) return fallback;
  if (v->is_boolean()) return 1.0;  // false is empty
  if (platform::is_number(*v)) return platform::number_as_double(*v);
  if (v->is_string()) {
    if (auto n = platform::parse_number(v->get_ref<const std::string&>())) return *n;
    throw platform::InvalidValueError("could not convert string to float: " +
                                      platform::display_form(*v));
  }
  throw platform::TypeError(std::string("float() argument must be a string or a real number, not '") +
                            (v->is_array() ? "list" : "dict") + "'");
}

Json optional_number(const std::optional<std::int64_t>& n) { return n ? Json(*n) : Json(nullptr); }

// The members of the input that the run reads once its notes are grouped: the output's copied
// values and settings, and the drawing's name and folder for the history and the failure road.
Json run_members(const Json& input) {
  Json kept = Json::object();
  for (const char* key : {"dwg_name", "dwg_dir", "line_spacing_factor", "original_text_height_scale",
                          "translation_text_height_scale", "output_mode", "source_lang",
                          "target_lang"}) {
    if (const Json* v = member(input, key)) kept[key] = *v;
  }
  return kept;
}

bool contains(const std::string& text, const char* needle) {
  return text.find(needle) != std::string::npos;
}

// The output path names the very file the input still is: writing there would destroy it.
bool is_input_file(const fs::path& output_path, const fs::path& input_path) {
  try {
    const std::optional<platform::FileIdentity> output = platform::file_identity(output_path);
    if (!output) return false;
    const std::optional<platform::FileIdentity> input = platform::file_identity(input_path);
    return input && output->same_file(*input);
  } catch (const platform::FileSystemError&) {
    return false;
  }
}

}  // namespace

int make_error_code(const std::exception& exc) noexcept {
  namespace tg = translator_gateway;
  try {
    if (dynamic_cast<const platform::FileNotFoundError*>(&exc) != nullptr) return 1;
    if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&exc);
        fe != nullptr && fe->code() == std::errc::no_such_file_or_directory) {
      return 1;
    }
    if (dynamic_cast<const tg::TranslatorApiNotEnoughError*>(&exc) != nullptr) return 30;
    if (dynamic_cast<const tg::TranslatorApiAuthError*>(&exc) != nullptr) return 31;
    if (dynamic_cast<const tg::TranslatorApiLLMError*>(&exc) != nullptr) return 12;
    if (dynamic_cast<const tg::TranslatorApiModelError*>(&exc) != nullptr) return 33;
    if (dynamic_cast<const tg::TranslatorApiServerError*>(&exc) != nullptr) return 32;
    if (dynamic_cast<const tg::TranslatorApiError*>(&exc) != nullptr) return 33;
    if (dynamic_cast<const HighCostModelCancelled*>(&exc) != nullptr) return 34;

    std::string msg = exc.what();
    try {
      msg = platform::lower(msg);
    } catch (...) {
      // Lowering needs ICU; the ASCII lowering below still decides every keyword.
    }
    msg = platform::ascii_lower(msg);
    // The JSON decoding error class: the reader's own error, and the JSON library's parse error.
    const bool json_decode_class = dynamic_cast<const platform::JsonDecodeError*>(&exc) != nullptr ||
                                   dynamic_cast<const nlohmann::json::parse_error*>(&exc) != nullptr;

    if (contains(msg, "decode") || contains(msg, "encoding") || contains(msg, "unicode")) return 2;
    if (contains(msg, "invalid json") || json_decode_class) return 3;
    if (contains(msg, "no valid") && (contains(msg, "text") || contains(msg, "mtext"))) return 4;
    for (const char* k : {"llm_api_key", "llm_base_url", "llm_model", "llm_user_id",
                          "environment variable"}) {
      if (contains(msg, k)) return 10;
    }
    for (const char* k : {"openai", "api", "connection", "timeout"}) {
      if (contains(msg, k)) return 11;
    }
    for (const char* k : {"llm output", "missing paragraph", "paragraph translations"}) {
      if (contains(msg, k)) return 12;
    }
    for (const char* k : {"layout", "bbox", "rotation"}) {
      if (contains(msg, k)) return 20;
    }
    return 99;
  } catch (...) {
    return 99;
  }
}

int make_error_code(const std::exception_ptr& exc) noexcept {
  if (!exc) return 99;
  try {
    std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    return make_error_code(e);
  } catch (...) {
    return 99;
  }
}

TranslationOutcome process_translation(const TranslationArgs& args) {
  // Set-up: failures here leave at once, before anything is written.
  char_metrics::CharMetrics metrics;
  const fs::path stable_status_path = status_files::resolve_palette_status_file(args.palette_status_path);
  TranslationStatusReporter reporter(
      std::vector<std::optional<fs::path>>{args.status_path, stable_status_path});

  std::optional<Json> input_data;
  std::string translator_model;
  std::string task_id = args.task_id;
  std::optional<RunLogPaths> run_paths;
  fs::path input_path = args.input_path;
  fs::path output_path = args.output_path;
  std::optional<fs::path> history_path = args.history_path;
  const std::optional<fs::path> panel_status_path = args.status_path;
  std::string api_model;
  std::string quota_multiplier;
  std::int64_t billable_char_count = 0;
  std::optional<std::int64_t> quota_available_chars;
  std::int64_t source_char_count = 0;
  std::int64_t total_groups = 0;

  // The file index line of this run (success or failure); its file-system errors are ignored.
  auto append_index = [&](Json record) {
    try {
      run_archive::append_file_index(*run_paths, record);
    } catch (const platform::FileSystemError&) {
    } catch (const fs::filesystem_error&) {
    }
  };
  auto index_record = [&](bool ok, const std::string& model) {
    Json record = Json::object();
    record["ok"] = ok;
    record["model"] = model;
    record["source_char_count"] = source_char_count;
    record["billable_char_count"] = billable_char_count;
    record["available_chars"] = optional_number(quota_available_chars);
    record["total_groups"] = total_groups;
    return record;
  };

  // The input as read, until it is archived; and the file directory's hold, kept for the rest
  // of the run (the failure road writes there too), so that no sweep removes it meanwhile.
  platform::IdentifiedFile input_read;
  std::optional<platform::FileLock> file_dir_hold;

  std::exception_ptr failure;
  try {
    input_data = json_io::load_json_auto_encoding(input_path, &input_read);
    const Json& input = *input_data;
    run_dir_sweep::cleanup_stale_task_dirs(input_path.parent_path());
    translator_model = model_resolution::resolve_translator_model(
        {.cli_model = args.model, .input_data = &input});
    detail::_confirm_high_cost_model_cli(translator_model);
    task_id = task_naming::resolve_task_id(task_id, &input);

    run_paths = run_archive::build_run_log_paths({.input_path = input_path,
                                                  .output_path = output_path,
                                                  .status_path = args.status_path,
                                                  .history_path = history_path,
                                                  .task_id = task_id,
                                                  .input_data = input,
                                                  .hold_file_dir = &file_dir_hold});
    input_path = run_archive::move_input_to_run_log(input_path, run_paths->input_path,
                                                    std::move(input_read));
    output_path = run_paths->output_path;
    history_path = run_paths->history_path;

    // From here the task's own status file (when one was asked for), the given one and the
    // stable one receive every stage. Built aside first, so that a failure keeps the first.
    reporter = TranslationStatusReporter(std::vector<std::optional<fs::path>>{
        run_paths->status_path, panel_status_path, stable_status_path});

    reporter.started({.task_id = task_id,
                      .input_path = input_path,
                      .output_path = output_path,
                      .dwg_name = drawing_text(input, "dwg_name"),
                      .dwg_dir = drawing_text(input, "dwg_dir")});
    reporter.analyzing({.task_id = task_id,
                        .dwg_name = drawing_text(input, "dwg_name"),
                        .dwg_dir = drawing_text(input, "dwg_dir"),
                        .model = translator_model});

    // The notes move from the input into the groups as they are read.
    const std::vector<TextGroup> groups = host::layout::analyze_layout_taking_notes(*input_data);
    total_groups = static_cast<std::int64_t>(groups.size());
    source_char_count = count_source_chars(groups);
    // The notes live in the groups from here on: the input's tree, as large as the drawing, goes.
    Json kept = run_members(input);
    *input_data = std::move(kept);
    reporter.groups_ready({.total_groups = total_groups, .source_char_count = source_char_count});

    std::cout << "[INFO] Source chars for quota: " << source_char_count << '\n'
              << "[INFO] Quota will be handled by translator server API.\n";
    if (!translator_model.empty()) std::cout << "[INFO] Translator model: " << translator_model << '\n';

    std::int64_t index = 0;
    for (const auto& group : groups) {
      ++index;
      const auto paragraph_count = static_cast<std::int64_t>(group.paragraphs.size());
      std::cout << "[INFO] Translating group " << group.group_id << ", paragraphs: "
                << paragraph_count << '\n';
      reporter.group_started({.index = index,
                              .total = total_groups,
                              .group_id = group.group_id,
                              .paragraph_count = paragraph_count});
    }
    std::cout.flush();

    const GroupTranslations& translations_by_group = xlate_entry::translate_groups(
        groups, task_id,
        {.source_lang = text_or(input, "source_lang", "zh"),
         .target_lang = text_or(input, "target_lang", "en"),
         .model = translator_model});

    if (const auto& api_result = xlate_entry::get_last_api_result()) {
      metrics.add(*api_result);
      api_model = metrics.model;
      quota_multiplier = metrics.quota_multiplier;
      billable_char_count = metrics.billable_char_count;
      quota_available_chars = metrics.available_chars;
    }
    for (std::int64_t done = 1; done <= total_groups; ++done) {
      reporter.group_done({.completed_groups = done,
                           .model = api_model,
                           .quota_multiplier = quota_multiplier,
                           .billable_char_count = billable_char_count,
                           .available_chars = quota_available_chars});
    }
    source_char_count = metrics.source_count_or(source_char_count);

    OutputOptions output_options;
    output_options.original_text_height_scale =
        number_or(input, "original_text_height_scale", DEFAULT_TEXT_HEIGHT_SCALE);
    output_options.translation_text_height_scale =
        number_or(input, "translation_text_height_scale", DEFAULT_TEXT_HEIGHT_SCALE);
    output_options.output_mode = text_or(input, "output_mode", "bilingual");

    reporter.writing_result();
    // The success form, its output group records written one at a time straight into the file
    // (the bytes of the whole document, without holding it).
    const Json output_head = build_success_output({.input_data = input,
                                                   .task_id = task_id,
                                                   .source_char_count = source_char_count,
                                                   .model = api_model,
                                                   .quota_multiplier = quota_multiplier,
                                                   .billable_char_count = billable_char_count,
                                                   .available_chars = quota_available_chars});
    json_io::save_json_ascii(
        output_path, output_head,
        {.key = "groups", .count = groups.size(),
         .write = [&](platform::JsonAsciiStream& stream, std::size_t i) {
           stream_output_group(stream, groups[i], translations_by_group, output_options);
         }});

    std::cout << "[OK] Translation completed.\n"
              << "[OK] Output JSON  : " << platform::path_text(output_path) << '\n';
    if (quota_available_chars) std::cout << "[OK] Quota available chars: " << *quota_available_chars << '\n';
    std::cout.flush();

    reporter.completed({.available_chars = quota_available_chars,
                        .model = api_model,
                        .billable_char_count = billable_char_count});
    history_log::append_success_history(history_path,
                                        {.task_id = task_id,
                                         .input_data = input,
                                         .model = api_model,
                                         .source_char_count = source_char_count,
                                         .billable_char_count = billable_char_count,
                                         .available_chars = quota_available_chars,
                                         .total_groups = total_groups,
                                         .extra = run_archive::path_record(*run_paths)});
    append_index(index_record(true, api_model));
    return {0, 0, ""};
  } catch (...) {
    failure = std::current_exception();
  }

  // The failure road.
  std::string error = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // The text reaches JSON files and status files, which only hold valid UTF-8; a platform
    // message with stray bytes must not turn the failure report itself into a new failure.
    error = platform::utf8_replacing_invalid(e.what());
  } catch (...) {
  }
  const int error_code = make_error_code(failure);

  reporter.failed({.error = error, .error_code = error_code});
  std::cout.flush();
  std::cerr << "[ERROR] " << error << '\n' << std::flush;

  const Json output_data =
      build_error_output(input_data ? &*input_data : nullptr, task_id, error);
  try {
    if (is_input_file(output_path, input_path)) {
      throw platform::FileSystemError("the output path is the input file, which is kept: " +
                                      platform::path_text(output_path));
    }
    json_io::save_json_ascii(output_path, output_data);
  } catch (const std::exception& e) {
    std::cerr << "[ERROR] Failed to write output JSON: " << e.what() << '\n' << std::flush;
  } catch (...) {
    std::cerr << "[ERROR] Failed to write output JSON: unknown error\n" << std::flush;
  }

  const std::string recorded_model = api_model.empty() ? args.model : api_model;
  history_log::append_failure_history(
      history_path,
      {.task_id = task_id,
       .input_path = input_path,
       .input_data = input_data ? &*input_data : nullptr,
       .model = recorded_model,
       .source_char_count = source_char_count,
       .billable_char_count = billable_char_count,
       .available_chars = quota_available_chars,
       .total_groups = total_groups,
       .error = error,
       .error_code = error_code,
       .extra = run_paths ? std::optional<Json>(run_archive::path_record(*run_paths)) : std::nullopt});

  if (run_paths) {
    Json record = index_record(false, recorded_model);
    record["error"] = error;
    record["error_code"] = error_code;
    append_index(std::move(record));
  }
  return {1, error_code, ""};
}

}  // namespace ztr_vellum::notes_cli
