#pragma once
// The driver of the CAD add-in: one process runs one translation job (input JSON to output JSON
// with bilingual MTEXT texts) or one of the panel's one-shot commands, and ends with an exit
// status the CAD side reads (0 success, 1 failure, 2 invalid command line, 89 nothing to do).
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/layout.hpp"
#include "platform/cli.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "platform/json_stream.hpp"
#include "ztr_vellum/translator_gateway.hpp"

namespace ztr_vellum::notes_cli {

using platform::Json;
namespace fs = std::filesystem;
using host::layout::TextGroup;
using translator_gateway::GroupTranslations;
using translator_gateway::ParagraphTranslations;

// ---------------------------------------------------------------------------------------------
// Output JSON and the bilingual MTEXT text of a group. All pure.

inline constexpr const char* OUTPUT_TASK_TYPE = "translate_cad_notes_result";
inline constexpr const char* OUTPUT_MODE_NAME = "bilingual_group_mtext";
inline constexpr double DEFAULT_TEXT_HEIGHT_SCALE = 0.72;
inline constexpr double DEFAULT_LINE_SPACING_FACTOR = 0.69;

// The MTEXT text of one group: per paragraph its trimmed source line and/or its trimmed
// translation in a group of its own at the relative height, "{\H<scale>x;...}", blocks joined
// by "\n". A height "x" code multiplies the current height, so the group's closing brace is what
// sets it back: every source line stands at the group's height, every translation line at the
// relative one. Scales that are not greater than 0 (NaN too) count as 0.72.
std::string make_bilingual_text(const TextGroup& group, const ParagraphTranslations& translations,
                                double original_text_height_scale = DEFAULT_TEXT_HEIGHT_SCALE,
                                double translation_text_height_scale = DEFAULT_TEXT_HEIGHT_SCALE,
                                const std::string& output_mode = "bilingual");

// The first non-blank style of the group's items, trimmed; "" when none.
std::string representative_group_style(const TextGroup& group);

struct OutputOptions {
  double original_text_height_scale = DEFAULT_TEXT_HEIGHT_SCALE;
  double translation_text_height_scale = DEFAULT_TEXT_HEIGHT_SCALE;
  std::string output_mode = "bilingual";
};

// The output group record of one group: one element of groups_to_output_dicts.
Json output_group_record(const TextGroup& group, const GroupTranslations& translations_by_group,
                         const OutputOptions& options = {});
// The same record written straight into a stream, as stream.value(output_group_record(...))
// would write it.
void stream_output_group(platform::JsonAsciiStream& stream, const TextGroup& group,
                         const GroupTranslations& translations_by_group,
                         const OutputOptions& options = {});

// One output group record per group, in order (a JSON array).
Json groups_to_output_dicts(const std::vector<TextGroup>& groups,
                            const GroupTranslations& translations_by_group,
                            const OutputOptions& options = {});

// Code points of every paragraph's trimmed source text, summed.
std::int64_t count_source_chars(const std::vector<TextGroup>& groups);

struct SuccessOutputArgs {
  const Json& input_data;
  std::string task_id;
  Json output_groups = Json::array();
  std::int64_t source_char_count = 0;
  std::string model = "";
  std::string quota_multiplier = "";
  std::int64_t billable_char_count = 0;
  std::optional<std::int64_t> available_chars = std::nullopt;
};
Json build_success_output(const SuccessOutputArgs& args);
// The same, taking the output groups over instead of copying them.
Json build_success_output(SuccessOutputArgs&& args);

// `input_data` is null when the run failed before the input was read.
Json build_error_output(const Json* input_data, const std::string& task_id,
                        const std::string& error);

// ---------------------------------------------------------------------------------------------
// High-cost model confirmation.

inline constexpr double HIGH_COST_CONFIRM_MULTIPLIER = 10.0;

// The user declined a high-cost model.
class HighCostModelCancelled : public platform::RuntimeError {
 public:
  using platform::RuntimeError::RuntimeError;
  static constexpr const char* DESCRIPTION = "用户取消了高倍率模型翻译。";
};

// ---------------------------------------------------------------------------------------------
// Translation run.

struct TranslationArgs {
  fs::path input_path;
  fs::path output_path;
  std::string task_id;
  std::string model = "";
  std::optional<fs::path> status_path = std::nullopt;
  std::optional<fs::path> palette_status_path = std::nullopt;
  std::optional<fs::path> history_path = std::nullopt;
};

struct TranslationOutcome {
  int exit_code = 0;
  int error_code = 0;
  std::string text;
};

// Runs one job. A failure inside the run is answered by its failure road (error output JSON,
// status files, history, index) and returned as (1, code, ""); failures of the set-up and of
// the failure road itself propagate.
TranslationOutcome process_translation(const TranslationArgs& args);

// The numeric error code of any failure of a job. Never fails.
int make_error_code(const std::exception& exc) noexcept;
int make_error_code(const std::exception_ptr& exc) noexcept;

// ---------------------------------------------------------------------------------------------
// Command line.

struct CliOptions {
  std::string input;
  std::string output;
  std::string task_id;
  std::string model;
  std::string status_file;
  std::string palette_status_file;
  bool account_info = false;
  bool login = false;
  bool models = false;
  std::optional<std::string> set_model;  // given (even empty) or not
  bool use_server_default = false;
  bool languages = false;
  std::string models_file;
  std::string languages_file;
  std::string account_info_file;
  std::string history_file;
};

// The driver's option table (the help lists the options in this order).
const platform::cli::ParserSpec& option_table();

// Keeps the process's arguments (without the program name) for parse_args().
void set_process_arguments(std::vector<std::string> args);

// Parses the process's arguments. On help it prints the help; on an invalid command line the
// usage and the error go to standard error; both throw platform::cli::ParserExit (status 0 or
// 2), which the program's entry turns into its exit status.
CliOptions parse_args();
CliOptions parse_args(const std::vector<std::string>& args);

// The driver: parses, dispatches a panel command or runs the translation job, prints the
// closing status line of a job and returns the exit status.
int main();

// ---------------------------------------------------------------------------------------------
// Panel commands; each returns the exit status.

int refresh_models_command(const CliOptions& options, const fs::path& models_path);
int refresh_languages_command(const CliOptions& options);
int set_model_command(const CliOptions& options, const fs::path& models_path);
int login_command(const CliOptions& options);
int account_info_command(const CliOptions& options);

namespace detail {

// printf's "%g": 6 significant digits, exponent form below 1e-4 and from 1e6, trailing zeros
// dropped; "inf", "-inf", "nan".
std::string _general_number(double value);

// Output mode test: "translated_only" after trimming and lowering.
bool _is_translated_only(const std::string& output_mode);

// The multiplier of a model item's "quota_multiplier" ("12", "x12", "12倍", 15); 1.0 when
// empty or unreadable. `value` null stands for a missing key.
double _model_multiplier_float(const Json& value);

// Asks before a run with a model whose multiplier is 10 or more, unless it is the model
// confirmed last; a "yes" is remembered, anything else throws HighCostModelCancelled.
void _confirm_high_cost_model_cli(const std::string& model);

// The question's caption and message.
inline constexpr const char* HIGH_COST_CONFIRM_CAPTION = "确认高倍率模型";
std::string _high_cost_confirm_message(const std::string& model_name, const std::string& rate_text);

// Puts the question to the user; "yes" or "no".
std::string _show_high_cost_confirm_dialog(const std::string& model_name,
                                           const std::string& rate_text);

// The account snapshot stages that the sign-in command writes.
void on_authorization_received(const fs::path& account_path);
void on_token_received(const fs::path& account_path, const Json& token_info);

}  // namespace detail

}  // namespace ztr_vellum::notes_cli
