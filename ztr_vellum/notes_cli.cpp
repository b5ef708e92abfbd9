// The driver's command line: the option table, the parse, the dispatch and the closing line.
#include <iostream>

#include "platform/files.hpp"
#include "ztr_vellum/history_log.hpp"
#include "ztr_vellum/model_catalog_cmds.hpp"
#include "ztr_vellum/notes_cli.hpp"

namespace ztr_vellum::notes_cli {

namespace {

namespace cli = platform::cli;

std::vector<std::string>& process_args() {
  static std::vector<std::string> args;
  return args;
}

cli::OptionSpec value_option(std::string long_name, std::string short_name, std::string dest,
                             std::string help) {
  cli::OptionSpec o;
  o.long_name = std::move(long_name);
  o.short_name = std::move(short_name);
  o.dest = std::move(dest);
  o.kind = cli::OptionKind::value;
  o.default_value = std::string();
  o.help = std::move(help);
  return o;
}

cli::OptionSpec flag_option(std::string long_name, std::string dest, std::string help,
                            bool exclusive = false) {
  cli::OptionSpec o;
  o.long_name = std::move(long_name);
  o.dest = std::move(dest);
  o.kind = cli::OptionKind::flag;
  o.default_value = std::nullopt;
  o.help = std::move(help);
  o.exclusive = exclusive;
  return o;
}

cli::ParserSpec build_table() {
  cli::ParserSpec table;
  table.prog = "notes_cli";
  table.description = "Translate CAD TEXT/MTEXT notes into bilingual MTEXT result.";
  auto& o = table.options;
  o.push_back(value_option("--input", "-i", "input", "Input JSON exported by AutoLISP."));
  o.push_back(value_option("--output", "-o", "output", "Output JSON path."));
  o.push_back(value_option("--task-id", "", "task_id", "Task id from AutoLISP."));
  o.push_back(value_option("--model", "", "model",
                           "Translator model alias. If omitted, use input JSON, panel settings, "
                           "ztr-vellum.toml, or server default."));
  o.push_back(value_option("--status-file", "", "status_file",
                           "Optional JSON status file for GUI panel polling."));
  o.push_back(value_option("--palette-status-file", "", "palette_status_file",
                           "Optional stable status file for the AutoCAD PaletteSet."));
  o.push_back(flag_option("--account-info", "account_info",
                          "Only refresh the local user information snapshot for the AutoCAD palette."));
  o.push_back(flag_option("--login", "login", "Only run the local Zantaro QR-code login flow."));
  o.push_back(flag_option("--models", "models",
                          "Refresh the translator model catalog for the AutoCAD palette.", true));
  cli::OptionSpec set_model = value_option(
      "--set-model", "", "set_model", "Save a translator model alias selected by the AutoCAD palette.");
  set_model.default_value = std::nullopt;
  set_model.exclusive = true;
  o.push_back(set_model);
  o.push_back(flag_option("--use-server-default", "use_server_default",
                          "Use the server default translator model.", true));
  o.push_back(flag_option("--languages", "languages",
                          "Refresh the translator language catalog for the AutoCAD palette.", true));
  o.push_back(value_option("--models-file", "", "models_file",
                           "Model catalog snapshot path used by --models and --set-model."));
  o.push_back(value_option("--languages-file", "", "languages_file",
                           "Language catalog snapshot path used by --languages."));
  o.push_back(value_option("--account-info-file", "", "account_info_file",
                           "Optional user information snapshot path."));
  o.push_back(value_option("--history-file", "", "history_file",
                           "Optional JSONL history file beside output JSON."));
  return table;
}

fs::path resolved(const std::string& text) {
  return platform::resolved_path(platform::path_from_utf8(text));
}

std::optional<fs::path> resolved_or_none(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return resolved(text);
}

int run() {
  const CliOptions options = parse_args();
  const fs::path models_path = options.models_file.empty()
                                   ? model_catalog_cmds::default_model_info_path()
                                   : resolved(options.models_file);
  if (options.models) return refresh_models_command(options, models_path);
  if (options.languages) return refresh_languages_command(options);
  if (options.set_model || options.use_server_default) return set_model_command(options, models_path);
  if (options.login) return login_command(options);
  if (options.account_info) return account_info_command(options);

  if (options.input.empty()) {
    std::cerr << "[ERROR] --input is required.\n" << std::flush;
    return 89;
  }
  const fs::path input_path = resolved(options.input);
  const fs::path output_path =
      options.output.empty()
          ? input_path.parent_path() /
                platform::path_from_utf8(platform::path_text(input_path.stem()) + "_out.json")
          : resolved(options.output);
  const std::optional<fs::path> status_path = resolved_or_none(options.status_file);
  const std::optional<fs::path> palette_status_path = resolved_or_none(options.palette_status_file);
  const fs::path history_path = options.history_file.empty()
                                    ? history_log::default_history_path(output_path)
                                    : resolved(options.history_file);

  const TranslationOutcome outcome = process_translation({.input_path = input_path,
                                                          .output_path = output_path,
                                                          .task_id = options.task_id,
                                                          .model = options.model,
                                                          .status_path = status_path,
                                                          .palette_status_path = palette_status_path,
                                                          .history_path = history_path});
  std::cout << "exit_code, error_code: [" << outcome.exit_code << ", " << outcome.error_code
            << " ]\n"
            << std::flush;
  return outcome.exit_code;
}

}  // namespace

const platform::cli::ParserSpec& option_table() {
  static const cli::ParserSpec table = build_table();
  return table;
}

void set_process_arguments(std::vector<std::string> args) { process_args() = std::move(args); }

CliOptions parse_args() { return parse_args(process_args()); }

CliOptions parse_args(const std::vector<std::string>& args) {
  const cli::ParsedArgs parsed = cli::parse_or_exit(option_table(), args);
  CliOptions o;
  o.input = parsed.text("input");
  o.output = parsed.text("output");
  o.task_id = parsed.text("task_id");
  o.model = parsed.text("model");
  o.status_file = parsed.text("status_file");
  o.palette_status_file = parsed.text("palette_status_file");
  o.account_info = parsed.flag("account_info");
  o.login = parsed.flag("login");
  o.models = parsed.flag("models");
  o.set_model = parsed.value("set_model");
  o.use_server_default = parsed.flag("use_server_default");
  o.languages = parsed.flag("languages");
  o.models_file = parsed.text("models_file");
  o.languages_file = parsed.text("languages_file");
  o.account_info_file = parsed.text("account_info_file");
  o.history_file = parsed.text("history_file");
  return o;
}

int main() {
  // A write past a file-size limit fails, and each command answers it on its failure road: a
  // run's status files would be left at "writing_result", a sign-in's token file part new.
  platform::let_file_size_limits_fail_writes();
  // Nothing may leave the driver: an error that escapes a command ends it with its report on
  // standard error and status 1.
  try {
    return run();
  } catch (const platform::cli::ParserExit& e) {
    return e.status();
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "notes_cli: unhandled error: " << e.what() << '\n' << std::flush;
  } catch (...) {
    std::cout.flush();
    std::cerr << "notes_cli: unhandled error of unknown kind\n" << std::flush;
  }
  return 1;
}

}  // namespace ztr_vellum::notes_cli
