#pragma once
// The sign-in token of the application and the signature of signed requests.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "ztr_vellum/desk_signin.hpp"

namespace ztr_vellum::account_api {

using platform::Json;

// The token is missing or malformed, no application name was given, or a browser sign-in
// failed. Carries one message and nothing else.
class ZantaroTokenError : public platform::RuntimeError {
 public:
  using platform::RuntimeError::RuntimeError;
  static constexpr const char* DESCRIPTION = "Zantaro 登录 token 缺失或格式异常。";
};

// Callables for the browser sign-in, which the JSON map `login_kwargs` cannot carry.
struct LoginHooks {
  // Engaged: used in place of this module's stage note (an empty function: no callback at all).
  std::optional<desk_signin::AuthorizationCallback> on_authorization_received;
  std::optional<desk_signin::TokenCallback> on_token_received;
  // Empty: the sign-in package's own behaviour.
  desk_signin::BrowserOpener browser_opener;
  desk_signin::UrlOpen urlopen;
};

struct TokenOptions {
  bool auto_login = true;
  double login_timeout = 180;               // seconds; a fraction is truncated toward zero
  std::optional<std::string> token_dir;     // none or empty: the text of app_dirs::auth_root()
  std::string token_filename = "localStorage.json";
  std::string token_key = "__IfcmmfsWwgwe__";
  // Further options for the browser sign-in by name (desk_signin::apply_login_kwargs), e.g.
  // {"login_page_url": ..., "client_id": ..., "timeout": 60}. Naming "appname", "token_dir",
  // "token_filename" or "token_key" is refused; a value that is not a map is a TypeError.
  std::optional<Json> login_kwargs;
  LoginHooks login_hooks;
};

// Loads the module: the token store, the browser sign-in adapter (and with it the sign-in
// package: without it this throws its platform::ModuleNotFoundError) and the application
// directories. Both functions below call it.
void load();

// Token information {"tokenid": integer, "token": text, "uid": any}, read from the token file
// or, when it holds none and auto_login is set, from one browser sign-in (one at a time per
// token file and key within the process).
//
// A call made by a thread that is itself inside the sign-in of the same token file and key
// (a stage callback or the snapshot refresh signing a request of its own) does not wait for
// its own lock: it fails at once with the read's ZantaroTokenError.
Json get_zantaro_token(const std::string& appname, const TokenOptions& options = {});

// A copy of `data` (none: no fields) with "tokenid", "timestamp" and "sign" set. The timestamp
// is a double; its text (platform::float_text) is what the signature covers, and the JSON
// writers and query encoders write that same text.
Json sign_data(const std::optional<Json>& data, const Json& token_info);
// The same without a copy: `data` itself (null: no fields) becomes the signed fields.
Json sign_data(Json&& data, const Json& token_info);

// The token that this thread last signed a request with ("" before the first). The service
// that issued it may quote it in its answer to the request; the clients mask it in every text
// they take from such an answer, as these do (platform::mask_secrets, "***" in its place).
const std::string& last_signing_token();
std::string mask_signing_token(std::string text);
Json mask_signing_token_in(const Json& value);
// The text form (platform::text_form) of an answer's value with the token masked.
std::string masked_text_form(const Json& value);

namespace detail {

// Token information from a stored entry or a sign-in's result (flat, or nested under "token").
Json _normalize_token_info(const Json& data);

// The signature's text of a timestamp: the same text the JSON writers give the number.
std::string timestamp_text(double timestamp);

// sign_data at a given time.
Json sign_data_at(const std::optional<Json>& data, const Json& token_info, double timestamp);
Json sign_data_at(Json&& data, const Json& token_info, double timestamp);

// How many sign-in locks exist (one per token file and key used so far).
std::size_t _login_lock_count();

}  // namespace detail

}  // namespace ztr_vellum::account_api
