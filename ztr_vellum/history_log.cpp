#include "ztr_vellum/history_log.hpp"

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::history_log {

namespace fs = std::filesystem;
using platform::Json;

namespace {

void require_object(const Json& value, const char* name) {
  if (!value.is_object()) {
    throw platform::TypeError(std::string(name) + " must be a JSON object, not " +
                              platform::type_name(value));
  }
}

// The member as the input stores it; "" when absent.
Json stored_member(const Json& input, const char* key) {
  auto found = input.find(key);
  return found == input.end() ? Json("") : *found;
}

Json optional_integer(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

void merge_extra(Json& record, const std::optional<Json>& extra) {
  if (!extra) return;
  require_object(*extra, "extra");
  for (const auto& [key, value] : extra->items()) record[key] = value;
}

}  // namespace

fs::path default_history_path(const fs::path& output_path) {
  return output_path.parent_path() / fs::path(DEFAULT_HISTORY_NAME);
}

void append_history(const std::optional<fs::path>& path, const Json& record) {
  require_object(record, "record");
  if (!path) return;
  Json line = record;
  if (!line.contains("created_at")) line["created_at"] = platform::local_timestamp();
  std::string text = platform::dump_json_line(line);  // its errors reach the caller
  platform::require_utf8(text);
  try {
    platform::create_directories(path->parent_path());
    platform::append_line(*path, text);
  } catch (const platform::FileSystemError&) {
  } catch (const fs::filesystem_error&) {
  }
}

void append_success_history(const std::optional<fs::path>& path, const SuccessHistory& args) {
  require_object(args.input_data, "input_data");
  Json record = Json::object();
  record["ok"] = true;
  record["task_id"] = args.task_id;
  record["dwg_name"] = stored_member(args.input_data, "dwg_name");
  record["dwg_dir"] = stored_member(args.input_data, "dwg_dir");
  record["model"] = args.model;
  record["source_char_count"] = args.source_char_count;
  record["billable_char_count"] = args.billable_char_count;
  record["available_chars"] = optional_integer(args.available_chars);
  record["total_groups"] = args.total_groups;
  merge_extra(record, args.extra);
  append_history(path, record);
}

void append_failure_history(const std::optional<fs::path>& path, const FailureHistory& args) {
  Json input = Json::object();
  if (args.input_data != nullptr && !args.input_data->is_null()) {
    require_object(*args.input_data, "input_data");
    input = *args.input_data;
  }
  Json record = Json::object();
  record["ok"] = false;
  record["task_id"] =
      args.task_id.empty() ? platform::path_text(args.input_path.stem()) : args.task_id;
  record["dwg_name"] = stored_member(input, "dwg_name");
  record["dwg_dir"] = stored_member(input, "dwg_dir");
  record["model"] = args.model;
  record["source_char_count"] = args.source_char_count;
  record["billable_char_count"] = args.billable_char_count;
  record["available_chars"] = optional_integer(args.available_chars);
  record["total_groups"] = args.total_groups;
  record["error"] = args.error;
  record["error_code"] = args.error_code;
  merge_extra(record, args.extra);
  append_history(path, record);
}

}  // namespace ztr_vellum::history_log
