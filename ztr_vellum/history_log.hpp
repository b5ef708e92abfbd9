#pragma once
// The translation histories: one JSON line per run, successful or failed, appended to a history
// file (keys sorted, created when missing). Writing history is best effort: a file-system error
// never disturbs the run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace ztr_vellum::history_log {

inline constexpr std::string_view DEFAULT_HISTORY_NAME = "cad_translate_history.jsonl";

// "cad_translate_history.jsonl" in the folder of `output_path` (nothing resolved or created).
std::filesystem::path default_history_path(const std::filesystem::path& output_path);

// Appends `record` (an object; TypeError otherwise) as one line, with "created_at" = the local
// time stamp added when the record has none. No path: nothing is written. File-system errors
// are swallowed; an error of serialising (a text that is not valid UTF-8) reaches the caller
// and nothing is written. The caller's record is not changed.
void append_history(const std::optional<std::filesystem::path>& path, const platform::Json& record);

struct SuccessHistory {
  std::string task_id;
  const platform::Json& input_data;  // the input object
  std::string model;
  std::int64_t source_char_count;
  std::int64_t billable_char_count;
  std::optional<std::int64_t> available_chars;
  std::int64_t total_groups;
  std::optional<platform::Json> extra = std::nullopt;  // members set over the record
};

struct FailureHistory {
  std::string task_id;                 // "": the stem of input_path
  std::filesystem::path input_path;
  const platform::Json* input_data;    // nullptr (or null) when the input was never read
  std::string model;
  std::int64_t source_char_count;
  std::int64_t billable_char_count;
  std::optional<std::int64_t> available_chars;
  std::int64_t total_groups;
  std::string error;
  std::int64_t error_code;
  std::optional<platform::Json> extra = std::nullopt;
};

// {"ok": true, "task_id", "dwg_name", "dwg_dir" (the input's values as stored, "" when absent),
//  "model", the three counts, "total_groups"} with `extra` merged over it.
void append_success_history(const std::optional<std::filesystem::path>& path,
                            const SuccessHistory& args);
// As the success record with "ok": false, "error" and "error_code".
void append_failure_history(const std::optional<std::filesystem::path>& path,
                            const FailureHistory& args);

}  // namespace ztr_vellum::history_log
