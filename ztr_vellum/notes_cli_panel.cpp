// The panel's one-shot commands.
#include <iostream>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "ztr_vellum/account_info.hpp"
#include "ztr_vellum/desk_signin.hpp"
#include "ztr_vellum/language_catalog_cmds.hpp"
#include "ztr_vellum/model_catalog_cmds.hpp"
#include "ztr_vellum/notes_cli.hpp"

namespace ztr_vellum::notes_cli {

namespace {

fs::path resolved(const std::string& text) {
  return platform::resolved_path(platform::path_from_utf8(text));
}

fs::path account_path_of(const CliOptions& options) {
  return options.account_info_file.empty() ? account_info::default_account_info_path()
                                           : resolved(options.account_info_file);
}

// The text of the failure in flight.
std::string failure_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void error_line(const std::string& prefix, const std::string& text) {
  std::cerr << prefix << text << '\n' << std::flush;
}

}  // namespace

namespace detail {

void on_authorization_received(const fs::path& account_path) {
  account_info::write_account_info_stage(account_path, {.status = "login_confirming"});
}

void on_token_received(const fs::path& account_path, const Json& token_info) {
  std::string uid;
  if (token_info.is_object()) {
    if (auto it = token_info.find("uid"); it != token_info.end()) uid = platform::text_rule(*it);
  }
  account_info::write_account_info_stage(
      account_path, {.logged_in = true, .uid = uid, .status = "quota_loading"});
}

}  // namespace detail

int refresh_models_command(const CliOptions&, const fs::path& models_path) {
  try {
    model_catalog_cmds::refresh_model_catalog(models_path);
    return 0;
  } catch (...) {
    error_line("[ERROR] 模型列表刷新失败：", failure_text());
    return 1;
  }
}

int refresh_languages_command(const CliOptions& options) {
  const fs::path path = options.languages_file.empty()
                            ? language_catalog_cmds::default_language_info_path()
                            : resolved(options.languages_file);
  try {
    language_catalog_cmds::refresh_language_catalog(path);
    return 0;
  } catch (...) {
    error_line("[ERROR] language catalog refresh failed: ", failure_text());
    return 1;
  }
}

int set_model_command(const CliOptions& options, const fs::path& models_path) {
  const std::string alias = options.use_server_default ? std::string() : options.set_model.value_or("");
  try {
    model_catalog_cmds::set_model_selection(alias, models_path);
    return 0;
  } catch (...) {
    error_line("[ERROR] 模型设置保存失败：", failure_text());
    return 1;
  }
}

int login_command(const CliOptions& options) {
  const fs::path account_path = account_path_of(options);
  std::string error;
  try {
    desk_signin::DesktopLoginOptions login;
    login.on_authorization_received = [account_path] {
      detail::on_authorization_received(account_path);
    };
    login.on_token_received = [account_path](const Json& token_info) {
      detail::on_token_received(account_path, token_info);
    };
    desk_signin::run_desktop_login(login);
    account_info::refresh_account_info(account_path);
    return 0;
  } catch (...) {
    error = failure_text();
  }
  // Not guarded: a failure to note the failure ends the driver.
  account_info::write_account_info_stage(account_path, {.error = error});
  error_line("[ERROR] ", error);
  return 1;
}

int account_info_command(const CliOptions& options) {
  account_info::refresh_account_info(account_path_of(options));
  return 0;
}

}  // namespace ztr_vellum::notes_cli
