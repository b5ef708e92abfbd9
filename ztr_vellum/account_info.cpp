#include "ztr_vellum/account_info.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "host/app_dirs.hpp"
#include "host/env_settings.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "ztr_vellum/account_api.hpp"
#include "ztr_vellum/quota_client.hpp"

namespace ztr_vellum::account_info {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotSignedIn = "未登录";
constexpr const char* kSignInExpired = "登录已失效，请重新登录";

Json fresh_record() {
  return Json{{"schema_version", 1},
              {"updated_at", platform::local_timestamp()},
              {"logged_in", false},
              {"uid", ""},
              {"available_chars", nullptr},
              {"status", ""},
              {"error", ""}};
}

// None and the empty path both mean the default file.
fs::path target_path(const std::optional<fs::path>& path) {
  if (!path || path->empty()) return default_account_info_path();
  return *path;
}

Json available_chars_value(const Json& value) {
  if (value.is_null()) return nullptr;
  if (platform::is_integer(value)) return value;  // of any size
  if (platform::is_float(value)) {
    double v = platform::number_as_double(value);
    if (!std::isfinite(v)) throw platform::InvalidValueError("available_chars must be finite");
    double whole = std::trunc(v);
    if (whole >= 9223372036854775807.0 || whole < -9223372036854775807.0) {
      throw platform::InvalidValueError("available_chars is out of range");
    }
    return static_cast<long long>(whole);
  }
  throw platform::TypeError("available_chars must be an integer or null");
}

}  // namespace

fs::path default_account_info_path() {
  return host::app_dirs::config_data_root() / ACCOUNT_INFO_FILE_NAME;
}

namespace detail {

void _write_info(const fs::path& path, const Json& info) {
  if (!info.is_object()) throw platform::TypeError("info must be an object");
  fs::path target = platform::resolved_path(platform::expand_user(path));
  platform::create_directories(target.parent_path());
  fs::path temporary = target;
  temporary += ".tmp";
  // A sign-in and the panel's refresh may write the snapshot at the same moment.
  const fs::path fallback = platform::process_temporary(target);
  std::string text = platform::dump_indented(info) + "\n";
  platform::replace_file_shared(target, temporary, fallback, platform::to_platform_text(std::move(text)),
                                /*sync=*/true);
}

}  // namespace detail

Json write_account_info_stage(const std::optional<fs::path>& path, const StageOptions& options) {
  Json available = available_chars_value(options.available_chars);
  Json record = fresh_record();
  record["logged_in"] = options.logged_in;
  record["uid"] = options.uid;
  record["status"] = options.status;
  record["available_chars"] = std::move(available);
  record["error"] = options.error;
  detail::_write_info(target_path(path), record);
  return record;
}

Json refresh_account_info(const std::optional<fs::path>& path) {
  Json record = fresh_record();
  Json token;
  bool have_token = false;
  try {
    account_api::TokenOptions only_stored;
    only_stored.auto_login = false;  // a refresh never starts a sign-in
    token = account_api::get_zantaro_token(host::env_settings::get_app_name(), only_stored);
    have_token = true;
  } catch (const account_api::ZantaroTokenError&) {
    record["error"] = kNotSignedIn;
  }

  if (have_token) {
    record["logged_in"] = true;
    record["uid"] = platform::text_rule(token.value("uid", Json()));
    try {
      Json balance = quota_client::get_translator_balance();
      record["available_chars"] = balance.value("available_chars", Json());
      if (record["uid"].get_ref<const std::string&>().empty()) {
        record["uid"] = platform::text_rule(balance.value("uid", Json()));
      }
    } catch (const quota_client::ConsumptionAuthError&) {
      record["logged_in"] = false;
      record["error"] = kSignInExpired;
    } catch (const quota_client::ConsumptionError& e) {
      record["error"] = e.message();
    }
  }

  detail::_write_info(target_path(path), record);
  return record;
}

}  // namespace ztr_vellum::account_info
