#include "ztr_vellum/account_api.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "host/app_dirs.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "ztr_vellum/account_info.hpp"
#include "ztr_vellum/token_store.hpp"

namespace ztr_vellum::account_api {

namespace {

constexpr const char* kEmptyAppname = "appname 为必选参数，且不能为空。";
constexpr const char* kNotAnObject = "Zantaro 登录信息为空或不是对象。";
constexpr const char* kBadTokenId = "Zantaro 登录信息缺少有效 tokenid。";
constexpr const char* kBadToken = "Zantaro 登录信息缺少有效 token。";
constexpr const char* kStorageOverride = "登录配置不能覆盖 token 存储参数：";
constexpr const char* kSigninFailed = "Zantaro 远程桌面登录失败：";

// --- token information -----------------------------------------------------------------------

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer text: optional sign, digits with single underscores between digits,
// blanks around it.
std::optional<long long> parse_decimal_integer(std::string_view input) {
  const std::string text = platform::trim(input);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return std::nullopt;
  const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  unsigned long long value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      bool between = i > 0 && is_ascii_digit(text[i - 1]) && i + 1 < text.size() &&
                     is_ascii_digit(text[i + 1]);
      if (!between) return std::nullopt;
      continue;
    }
    if (!is_ascii_digit(c)) return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (negative) return value == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(value);
  return static_cast<long long>(value);
}

long long to_tokenid(const Json& value) {
  using platform::InvalidValueError;
  using platform::TypeError;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    if (value.get<unsigned long long>() > 9223372036854775807ull) {
      throw InvalidValueError("tokenid is too large: " + platform::text_form(value));
    }
    return static_cast<long long>(value.get<unsigned long long>());
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (platform::is_wide_integer(value)) {
    throw InvalidValueError("tokenid is too large: " + platform::text_form(value));
  }
  if (platform::is_float(value)) {
    double number = platform::number_as_double(value);
    if (!std::isfinite(number)) throw InvalidValueError("cannot convert float " + platform::text_form(value) + " to integer");
    double whole = std::trunc(number);
    if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) {
      throw InvalidValueError("tokenid is too large: " + platform::text_form(value));
    }
    return static_cast<long long>(whole);
  }
  if (value.is_string()) {
    if (auto parsed = parse_decimal_integer(value.get<std::string>())) return *parsed;
    throw InvalidValueError("invalid literal for int() with base 10: " + platform::display_form(value));
  }
  throw TypeError("int() argument must be a string or a number, not " +
                  std::string(value.is_null() ? "None" : platform::type_name(value)));
}

// --- the token file --------------------------------------------------------------------------

wx_qr_login::TokenStore make_store(const std::string& appname, const std::string& token_dir,
                                   const std::string& token_filename, const std::string& token_key) {
  return wx_qr_login::TokenStore(wx_qr_login::TokenStoreOptions{
      .appname = appname, .token_dir = token_dir, .token_filename = token_filename, .token_key = token_key});
}

Json read_saved_token(const std::string& appname, const std::string& token_dir,
                      const std::string& token_filename, const std::string& token_key) {
  std::optional<Json> entry = make_store(appname, token_dir, token_filename, token_key).load_token();
  return detail::_normalize_token_info(entry ? *entry : Json());
}

std::string resolve_token_dir(const std::optional<std::string>& token_dir) {
  if (token_dir && !token_dir->empty()) return *token_dir;
  return platform::path_text(host::app_dirs::auth_root());
}

// --- sign-in locks ---------------------------------------------------------------------------

using LockKey = std::pair<std::string, std::string>;

std::mutex& login_locks_guard() {
  static std::mutex guard;
  return guard;
}

std::map<LockKey, std::unique_ptr<std::mutex>>& login_locks() {
  static std::map<LockKey, std::unique_ptr<std::mutex>> locks;
  return locks;
}

std::mutex& get_login_lock(const LockKey& key) {
  std::lock_guard guard(login_locks_guard());
  std::unique_ptr<std::mutex>& lock = login_locks()[key];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

// The sign-in locks this thread holds, so that a re-entry fails instead of waiting for itself.
std::set<LockKey>& held_by_this_thread() {
  thread_local std::set<LockKey> held;
  return held;
}

class HeldMark {
 public:
  explicit HeldMark(LockKey key) : key_(std::move(key)) { held_by_this_thread().insert(key_); }
  ~HeldMark() { held_by_this_thread().erase(key_); }
  HeldMark(const HeldMark&) = delete;
  HeldMark& operator=(const HeldMark&) = delete;

 private:
  LockKey key_;
};

LockKey token_lock_key(const std::string& appname, const std::string& token_dir,
                       const std::string& token_filename, const std::string& token_key) {
  return {platform::path_text(make_store(appname, token_dir, token_filename, token_key).path()),
          token_key};
}

// --- stage notes in the account snapshot (never failing a sign-in) ---------------------------

void write_login_confirming_stage() noexcept {
  try {
    account_info::write_account_info_stage(std::nullopt, {.status = "login_confirming"});
  } catch (...) {
  }
}

void write_quota_loading_stage(const Json& token_info) noexcept {
  try {
    std::string uid = token_info.is_object() ? platform::text_rule(token_info.value("uid", Json())) : "";
    account_info::write_account_info_stage(
        std::nullopt, {.logged_in = true, .uid = uid, .status = "quota_loading"});
  } catch (...) {
  }
}

void refresh_login_account_info() noexcept {
  try {
    account_info::refresh_account_info();
  } catch (...) {
  }
}

// --- the browser sign-in ---------------------------------------------------------------------

Json run_desktop_login(const std::string& appname, const std::string& token_dir,
                       const std::string& token_filename, const std::string& token_key,
                       double login_timeout, const std::optional<Json>& login_kwargs,
                       const LoginHooks& hooks) {
  const Json options = login_kwargs && !login_kwargs->is_null() ? *login_kwargs : Json::object();
  // A set of options that is no map at all is the caller's mistake, not a failed sign-in.
  if (!options.is_object()) {
    throw platform::TypeError(std::string("login options must be a map, not ") + platform::type_name(options));
  }
  std::vector<std::string> refused;
  for (const char* name : {"appname", "token_dir", "token_filename", "token_key"}) {
    if (options.contains(name)) refused.emplace_back(name);
  }
  if (!refused.empty()) {
    std::string names;
    for (const std::string& name : refused) names += (names.empty() ? "" : ", ") + name;
    throw ZantaroTokenError(kStorageOverride + names);
  }
  wx_qr_login::TokenStore store = make_store(appname, token_dir, token_filename, token_key);
  desk_signin::TokenSaver save_token = [store](const Json& token_info) {
    Json normalized = detail::_normalize_token_info(token_info);
    store.save_token(normalized["tokenid"], normalized["token"].get<std::string>(), normalized["uid"]);
  };

  try {
    desk_signin::DesktopLoginOptions login_options;
    desk_signin::apply_login_kwargs(login_options, options);
    if (!options.contains("timeout")) login_options.timeout = std::trunc(login_timeout);
    login_options.token_saver = save_token;  // always ours: the token must reach the token file
    if (hooks.on_authorization_received) {
      login_options.on_authorization_received = *hooks.on_authorization_received;
    } else if (!options.contains("on_authorization_received")) {
      login_options.on_authorization_received = &write_login_confirming_stage;
    }
    if (hooks.on_token_received) {
      login_options.on_token_received = *hooks.on_token_received;
    } else if (!options.contains("on_token_received")) {
      login_options.on_token_received = &write_quota_loading_stage;
    }
    if (hooks.browser_opener) login_options.browser_opener = hooks.browser_opener;
    if (hooks.urlopen) login_options.urlopen = hooks.urlopen;

    desk_signin::DesktopLogin login(login_options);
    Json normalized = detail::_normalize_token_info(login.run());
    refresh_login_account_info();
    return normalized;
  } catch (const ZantaroTokenError&) {
    throw;
  } catch (const std::exception& e) {
    throw ZantaroTokenError(std::string(kSigninFailed) + e.what(), std::current_exception());
  } catch (...) {
    throw ZantaroTokenError(std::string(kSigninFailed) + "unknown error", std::current_exception());
  }
}

}  // namespace

void load() {
  // The token store and the application directories are linked in; the adapter finds the
  // sign-in package, without which this module does not load either.
  desk_signin::load();
}

Json get_zantaro_token(const std::string& appname, const TokenOptions& options) {
  load();
  if (appname.empty()) throw ZantaroTokenError(kEmptyAppname);
  const std::string token_dir = resolve_token_dir(options.token_dir);
  std::exception_ptr read_error;
  try {
    return read_saved_token(appname, token_dir, options.token_filename, options.token_key);
  } catch (const ZantaroTokenError&) {
    if (!options.auto_login) throw;
    read_error = std::current_exception();
  }

  const LockKey key = token_lock_key(appname, token_dir, options.token_filename, options.token_key);
  if (held_by_this_thread().count(key) != 0) {
    // This thread is inside the sign-in for this very file and key (a callback or the snapshot
    // refresh asked for a token): waiting would never end, so report the missing token.
    std::rethrow_exception(read_error);
  }
  std::unique_lock lock(get_login_lock(key));
  HeldMark mark(key);
  try {
    return read_saved_token(appname, token_dir, options.token_filename, options.token_key);
  } catch (const ZantaroTokenError&) {
    // Still no token: sign in while holding the lock.
  }
  return run_desktop_login(appname, token_dir, options.token_filename, options.token_key,
                           options.login_timeout, options.login_kwargs, options.login_hooks);
}

Json sign_data(const std::optional<Json>& data, const Json& token_info) {
  return sign_data(data ? Json(*data) : Json(), token_info);
}

Json sign_data(Json&& data, const Json& token_info) {
  load();
  Json normalized = detail::_normalize_token_info(token_info);
  if (!data.is_null() && !data.is_object()) throw platform::TypeError("request fields must be a map");
  const double timestamp = platform::now_epoch_seconds();
  return detail::sign_data_at(std::move(data), normalized, timestamp);
}

namespace {
thread_local std::string t_last_signing_token;
}  // namespace

const std::string& last_signing_token() { return t_last_signing_token; }

namespace {
std::string stars(const std::string&) { return "***"; }
}  // namespace

std::string mask_signing_token(std::string text) {
  return platform::mask_secrets(std::move(text), {t_last_signing_token}, stars);
}

Json mask_signing_token_in(const Json& value) {
  return platform::mask_secrets_in(value, {t_last_signing_token}, stars);
}

std::string masked_text_form(const Json& value) {
  return value.is_structured() ? platform::text_form(mask_signing_token_in(value))
                               : mask_signing_token(platform::text_form(value));
}

namespace detail {

Json _normalize_token_info(const Json& data) {
  if (!data.is_object()) throw ZantaroTokenError(kNotAnObject);
  const Json* source = &data;
  auto inner = data.find("token");
  if (inner != data.end() && inner->is_object()) source = &*inner;
  auto tokenid = source->find("tokenid");
  auto token = source->find("token");
  auto uid = source->find("uid");

  long long id = 0;
  try {
    id = to_tokenid(tokenid == source->end() ? Json() : *tokenid);
  } catch (const std::exception&) {
    throw ZantaroTokenError(kBadTokenId, std::current_exception());
  }
  if (token == source->end() || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    throw ZantaroTokenError(kBadToken);
  }
  Json info = Json::object();
  info["tokenid"] = id;
  info["token"] = *token;
  info["uid"] = uid == source->end() ? Json("") : *uid;
  return info;
}

std::string timestamp_text(double timestamp) { return platform::float_text(timestamp); }

Json sign_data_at(const std::optional<Json>& data, const Json& token_info, double timestamp) {
  return sign_data_at(data ? Json(*data) : Json(), token_info, timestamp);
}

Json sign_data_at(Json&& data, const Json& token_info, double timestamp) {
  Json normalized = _normalize_token_info(token_info);
  // The fields are signed where they are: a request of every note of a drawing is large.
  Json payload = data.is_null() ? Json::object() : std::move(data);
  if (!payload.is_object()) throw platform::TypeError("request fields must be a map");
  // Growing an object's member list copies the members it holds (their keys are constant), so
  // a caller with large fields leaves room for these three; then nothing is copied here.
  const std::string signing_text = normalized["token"].get<std::string>() + timestamp_text(timestamp);
  payload["tokenid"] = normalized["tokenid"];
  payload["timestamp"] = timestamp;
  payload["sign"] = platform::md5_hex(signing_text);
  t_last_signing_token = normalized["token"].get<std::string>();
  return payload;
}

std::size_t _login_lock_count() {
  std::lock_guard guard(login_locks_guard());
  return login_locks().size();
}

}  // namespace detail

}  // namespace ztr_vellum::account_api
