#pragma once
// The adapter onto the browser sign-in package "ztr_desk_signin" (a loadable module, proof key
// for code exchange through a loopback callback). Loading the adapter finds and loads the
// package; DesktopLogin runs one sign-in with the application's configured addresses and a
// token saver that writes the shared token file.
//
// Where the package is looked for: the process-wide module search path of
// platform/module_loader, which load() extends once with the absolute directories listed in
// the environment variable ZT_MODULE_PATH (":"-separated, ";" on Windows; relative entries
// ignored) and then the running program's own directory. A module named N lies in <dir>/N/.
// When the package is not found there, three candidate directories next to this code's module
// file are tried (see detail::_load_shared_auth_package). The current directory is never
// searched.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/module_loader.hpp"
#include "ztr_desk_signin/proof_keys.hpp"

struct ztr_ds_api;

namespace ztr_vellum::desk_signin {

using platform::Json;

// Loads the adapter and, through it, the sign-in package (once per process; a failed load is
// tried again by the next call). Programs call it at start, before any command: without the
// package it throws the package's platform::ModuleNotFoundError. Every operation below calls it.
void load();

// The package's failure kind: time-out, refusal, state mismatch, a bad token reply.
class DeskSigninError : public platform::RuntimeError {
 public:
  using platform::RuntimeError::RuntimeError;
};

using ProofKeysPair = ztr_desk_signin::proof_keys::ProofKeysPair;
ProofKeysPair create_proof_keys_pair();
std::string create_state();
// The token information {"tokenid", "token"[, "uid"]} of a token endpoint's reply (an
// envelope {"errcode": 0, "data": {...}} or the bare object); DeskSigninError otherwise.
Json validate_token_payload(const Json& payload);

// The caller's behaviour during a sign-in.
using TokenSaver = std::function<void(const Json& token_info)>;
using AuthorizationCallback = std::function<void()>;
using TokenCallback = std::function<void(const Json& token_info)>;
// Opens the address in a browser; returns whether it could.
using BrowserOpener = std::function<bool(const std::string& url)>;
// One HTTP exchange; an answer of status 400 or more may be returned or thrown as
// platform::HttpStatusError.
using UrlOpen = std::function<platform::HttpResponse(const platform::HttpRequest& request)>;

struct DesktopLoginOptions {
  std::optional<std::string> login_page_url;  // none or empty: desktop_login_page_url()
  std::optional<std::string> token_url;       // none or empty: desktop_token_url()
  std::optional<std::string> client_id;       // none: desktop_client_id(); "" passed on
  double timeout = 180;                       // seconds; truncated toward zero
  // nullopt: save_desktop_token; an empty function: given as none (nothing is saved).
  std::optional<TokenSaver> token_saver;
  std::optional<std::string> success_redirect_url;  // none: desktop_login_success_url()
  // Empty functions are absent: the package's own behaviour applies.
  AuthorizationCallback on_authorization_received;
  TokenCallback on_token_received;
  BrowserOpener browser_opener;
  UrlOpen urlopen;
};

// Sets the options named in `kwargs` (a JSON object of option names): the texts
// "login_page_url", "token_url", "client_id", "success_redirect_url" (null: none), the number
// "timeout", and null for "token_saver", "on_authorization_received", "on_token_received",
// "browser_opener" or "urlopen" (given as none). An unknown name or a value of the wrong kind is
// a platform::TypeError.
void apply_login_kwargs(DesktopLoginOptions& options, const Json& kwargs);

// One browser sign-in object over the package's DesktopLogin, configured at construction.
class DesktopLogin {
 public:
  explicit DesktopLogin(const DesktopLoginOptions& options = {});
  ~DesktopLogin();
  DesktopLogin(const DesktopLogin&) = delete;
  DesktopLogin& operator=(const DesktopLogin&) = delete;

  static constexpr const char* DESCRIPTION = "使用应用配置启动 ZTR 桌面登录。";

  // Runs the sign-in and returns its token information (an object, or null). The package's
  // failures and those of the callbacks reach the caller unchanged.
  Json run();

  // What the package's DesktopLogin was given: the text and number options.
  const Json& base_options() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A fresh DesktopLogin with the options, run once.
Json run_desktop_login(const DesktopLoginOptions& options = {});

struct LoginPageArgs {
  std::string redirect_uri;
  std::string state;
  ProofKeysPair proof_keys;
  std::optional<std::string> login_page_url;  // none or empty: desktop_login_page_url()
  std::optional<std::string> client_id;       // none: desktop_client_id()
};
// The login page address from the package (callback path LOOPBACK_PATH).
std::optional<std::string> build_login_page_url(const LoginPageArgs& args);

struct ExchangeArgs {
  std::string code;
  std::string redirect_uri;
  std::string code_verifier;
  std::optional<std::string> token_url;  // none or empty: desktop_token_url()
  std::optional<std::string> client_id;  // none: desktop_client_id()
  UrlOpen urlopen;                       // empty: the package's own HTTP client
};
// The token information the package's code exchange gives (an object, or null).
Json exchange_app_code(const ExchangeArgs& args);

// Saves token information {"tokenid", "token"[, "uid"]} in the token file of auth_root():
// tokenid unchanged, token as text (an integer as its digits), uid unchanged or "" when
// missing. A missing "tokenid" or "token" is an InvalidValueError, a token that is neither
// text nor an integer a TypeError; nothing is written then.
void save_desktop_token(const Json& token_info, const std::optional<std::string>& appname = std::nullopt);

namespace detail {

// Finds and opens the package: by name on the module search path; when it is not found
// (whatever module was missing), the candidates <dir>/ztr_desk_signin,
// <dir>/../ztr_desk_signin and <dir>/../../../ztr-desk-signin/src of the module file's
// directory <dir>, in this order, each only when it holds a directory "ztr_desk_signin":
// that candidate goes to the front of the search path (and stays there) and the package is
// loaded by name again. Not found anywhere: the first ModuleNotFoundError. Other failures
// propagate at once. All three candidates are formed first: a module file fewer than three
// levels below the root fails with a RuntimeError.
platform::ModuleHandle _load_shared_auth_package(const std::filesystem::path& own_module_file,
                                                 const platform::ModuleLoader& loader);

// The directories that load() adds to the module search path (see the top of this file).
std::vector<std::filesystem::path> default_module_dirs();

// The package's table from a loaded module, every offered name checked in order
// (platform::ModuleLoadError "cannot import name '<name>' from 'ztr_desk_signin'").
const ztr_ds_api* bind_package(const platform::Module& module);

// Uses `api` in place of the loaded package from now on (tests of the adapter over a fake
// package); nullptr goes back to the loaded one.
void set_package_for_testing(const ztr_ds_api* api);

}  // namespace detail

}  // namespace ztr_vellum::desk_signin
