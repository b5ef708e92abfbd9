#include "ztr_vellum/desk_signin.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "host/app_dirs.hpp"
#include "host/env_settings.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "ztr_desk_signin/signin_abi.h"
#include "ztr_vellum/signin_config.hpp"
#include "ztr_vellum/token_store.hpp"

namespace ztr_vellum::desk_signin {

namespace fs = std::filesystem;
using platform::TypeError;

namespace {

constexpr const char* kPackageName = "ztr_desk_signin";

// The package's table as loaded, and a table that tests put in its place.
std::atomic<const ztr_ds_api*> g_loaded{nullptr};
std::atomic<const ztr_ds_api*> g_override{nullptr};

// The loaded package stays loaded for the life of the process.
platform::ModuleHandle& package_module() {
  static platform::ModuleHandle handle;
  return handle;
}

const ztr_ds_api& api() {
  if (const ztr_ds_api* table = g_override.load()) return *table;
  load();
  return *g_loaded.load();
}

// --- calling through the boundary ------------------------------------------------------------

void append_to(void* sink, const char* data, std::size_t size) {
  static_cast<std::string*>(sink)->append(data, size);
}
ztr_ds_output output_into(std::string& text) { return ztr_ds_output{&text, &append_to}; }

// The caller's behaviour behind the package's C callbacks. A callback's failure is kept here
// and thrown again, unchanged, once the package's operation has returned.
struct HookContext {
  TokenSaver token_saver;
  AuthorizationCallback on_authorization_received;
  TokenCallback on_token_received;
  BrowserOpener browser_opener;
  UrlOpen urlopen;
  std::exception_ptr failure;
  // The code, verifier and tokens of the sign-in that the adapter knows of: the package's
  // failure texts are shown and stored, so none of them may stand in one.
  std::vector<std::string> secrets;
};

// Token information as it passes through a callback: its token is a secret from then on.
Json token_info_seen(HookContext& hooks, const char* info) {
  Json parsed = platform::parse_json(info);
  auto token = parsed.is_object() ? parsed.find("token") : parsed.end();
  if (token != parsed.end() && (token->is_string() || platform::is_number(*token))) {
    hooks.secrets.push_back(platform::text_form(*token));
  }
  return parsed;
}

std::string concealed(std::string text, const HookContext* context) {
  if (context == nullptr) return text;
  return platform::mask_secrets(std::move(text), context->secrets,
                                [](const std::string&) { return std::string("***"); });
}

template <class Body>
int keep_failure(void* context, Body&& body) {
  auto* hooks = static_cast<HookContext*>(context);
  try {
    body(*hooks);
    return 0;
  } catch (...) {
    hooks->failure = std::current_exception();
    return 1;
  }
}

int call_token_saver(void* context, const char* info) {
  return keep_failure(context, [&](HookContext& h) { h.token_saver(token_info_seen(h, info)); });
}
int call_on_authorization_received(void* context) {
  return keep_failure(context, [](HookContext& h) { h.on_authorization_received(); });
}
int call_on_token_received(void* context, const char* info) {
  return keep_failure(context, [&](HookContext& h) { h.on_token_received(token_info_seen(h, info)); });
}
int call_browser_opener(void* context, const char* url, ztr_ds_output opened) {
  return keep_failure(context, [&](HookContext& h) {
    std::string_view answer = h.browser_opener(url) ? "true" : "false";
    opened.write(opened.sink, answer.data(), answer.size());
  });
}
int call_urlopen(void* context, const char* request_json, const char* body, std::size_t body_size,
                 ztr_ds_output meta, ztr_ds_output response_body) {
  return keep_failure(context, [&](HookContext& h) {
    Json wanted = platform::parse_json(request_json);
    platform::HttpRequest request;
    request.method = wanted.at("method").get<std::string>();
    request.url = wanted.at("url").get<std::string>();
    for (const Json& pair : wanted.at("headers")) {
      request.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
    request.body.assign(body, body_size);
    request.timeout_seconds = platform::number_as_double(wanted.at("timeout"));
    platform::HttpResponse response;
    try {
      response = h.urlopen(request);
    } catch (const platform::HttpStatusError& e) {
      response.status = e.status();
      response.headers = e.headers();
      response.body = e.body();
    }
    Json headers = Json::array();
    for (const auto& [name, value] : response.headers) headers.push_back(Json::array({name, value}));
    std::string meta_text = platform::dump_one_line(Json{{"status", response.status}, {"headers", headers}});
    meta.write(meta.sink, meta_text.data(), meta_text.size());
    response_body.write(response_body.sink, response.body.data(), response.body.size());
  });
}

ztr_ds_hooks c_hooks(HookContext& context) {
  ztr_ds_hooks hooks{};
  hooks.context = &context;
  if (context.token_saver) hooks.token_saver = &call_token_saver;
  if (context.on_authorization_received) hooks.on_authorization_received = &call_on_authorization_received;
  if (context.on_token_received) hooks.on_token_received = &call_on_token_received;
  if (context.browser_opener) hooks.browser_opener = &call_browser_opener;
  if (context.urlopen) hooks.urlopen = &call_urlopen;
  return hooks;
}

// Turns a package status into the adapter's failure kinds, the package's text with the
// sign-in's secrets masked (a callback's own failure comes out as it was thrown).
void check(int status, const std::string& text, HookContext* context = nullptr) {
  switch (status) {
    case ZTR_DS_OK:
      return;
    case ZTR_DS_DESK_SIGNIN_ERROR:
      throw DeskSigninError(concealed(text, context));
    case ZTR_DS_TYPE_ERROR:
      throw TypeError(concealed(text, context));
    case ZTR_DS_HOOK_FAILED:
      if (context != nullptr && context->failure) {
        std::exception_ptr failure = std::exchange(context->failure, nullptr);
        std::rethrow_exception(failure);
      }
      throw platform::RuntimeError(concealed(text, context));
    default:
      throw platform::RuntimeError(concealed(text, context));
  }
}

Json parse_result(const std::string& text) {
  try {
    return platform::parse_json(text);
  } catch (const std::exception& e) {
    throw platform::RuntimeError(std::string("the sign-in package gave an unreadable result: ") + e.what());
  }
}

std::string kind_name(const Json& value) {
  if (platform::is_integer(value)) return "int";
  if (platform::is_float(value)) return "float";
  switch (value.type()) {
    case Json::value_t::string: return "str";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "NoneType";
  }
}

Json map_or_null(Json value, const char* what) {
  if (!value.is_object() && !value.is_null()) {
    throw TypeError(std::string(what) + " must return a map, not " + kind_name(value));
  }
  return value;
}

// --- locating the package --------------------------------------------------------------------

bool qualifies(const fs::path& candidate) {
  return platform::entry_kind_or_none(candidate / kPackageName) == platform::EntryKind::directory;
}

fs::path ancestor(const fs::path& dir, int levels) {
  fs::path current = dir;
  for (int i = 0; i < levels; ++i) {
    fs::path parent = current.parent_path();
    if (parent == current || parent.empty()) {
      throw platform::RuntimeError("The directory " + platform::path_text(dir) + " has no ancestor " +
                                   std::to_string(levels) + " levels up");
    }
    current = parent;
  }
  return current;
}

void extend_module_search_path() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<fs::path> path = platform::module_search_path();
    for (const fs::path& dir : detail::default_module_dirs()) path.push_back(dir);
    platform::set_module_search_path(std::move(path));
  });
}

// A failed load is tried again by the next call. Not std::call_once: with some thread libraries
// (MinGW's) a call_once whose function throws leaves the flag locked, and the next call hangs.
std::mutex g_load_mutex;

void load_package() {
  extend_module_search_path();
  // desk_signin is linked into the program, so the program file holds this code.
  fs::path own = platform::module_file_containing(reinterpret_cast<const void*>(&load_package));
  platform::ModuleHandle module =
      detail::_load_shared_auth_package(own, platform::system_module_loader());
  const ztr_ds_api* table = detail::bind_package(*module);
  package_module() = std::move(module);
  g_loaded.store(table);
}

std::string configured_or(const std::optional<std::string>& value, std::string (*fallback)()) {
  return value && !value->empty() ? *value : fallback();
}

// A finite time-out in whole seconds, truncated toward zero; one beyond the integer range (it
// may come from a settings map) means waiting as long as an integer can say.
long long whole_seconds(double seconds) {
  const double whole = std::trunc(seconds);
  if (whole >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
  if (whole <= -9223372036854775807.0) return std::numeric_limits<long long>::min();
  return static_cast<long long>(whole);
}

}  // namespace

// --- module state ----------------------------------------------------------------------------

void load() {
  if (g_override.load() != nullptr || g_loaded.load() != nullptr) return;
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (g_loaded.load() != nullptr) return;
  load_package();
}

namespace detail {

std::vector<fs::path> default_module_dirs() {
  std::vector<fs::path> dirs;
#ifdef _WIN32
  constexpr char kSeparator = ';';
#else
  constexpr char kSeparator = ':';
#endif
  if (auto listed = platform::environment_value("ZT_MODULE_PATH")) {
    std::string_view rest = *listed;
    while (true) {
      std::size_t end = rest.find(kSeparator);
      std::string_view entry = rest.substr(0, end);
      fs::path dir = platform::path_from_utf8(entry);
      if (!entry.empty() && dir.is_absolute()) dirs.push_back(dir);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  try {
    fs::path program = platform::program_file();
    if (!program.empty()) dirs.push_back(program.parent_path());
  } catch (const std::exception&) {
    // Without a known program directory the package is looked for elsewhere only.
  }
  return dirs;
}

platform::ModuleHandle _load_shared_auth_package(const fs::path& own_module_file,
                                                 const platform::ModuleLoader& loader) {
  std::exception_ptr first_error;
  try {
    return platform::load_module_by_name(kPackageName, platform::module_search_path(), loader);
  } catch (const platform::ModuleNotFoundError&) {
    first_error = std::current_exception();
  }
  const fs::path dir = own_module_file.parent_path();
  const fs::path candidates[] = {
      dir / kPackageName,
      ancestor(dir, 1) / kPackageName,
      ancestor(dir, 3) / "ztr-desk-signin" / "src",
  };
  for (const fs::path& candidate : candidates) {
    if (!qualifies(candidate)) continue;
    platform::prepend_module_dir(candidate, /*allow_duplicate=*/true);
    try {
      return platform::load_module_by_name(kPackageName, platform::module_search_path(), loader);
    } catch (const platform::ModuleNotFoundError&) {
      // Try the next candidate; this one stays on the path.
    }
  }
  std::rethrow_exception(first_error);
}

const ztr_ds_api* bind_package(const platform::Module& module) {
  auto entry = module.symbol_as<ztr_ds_entry_fn>(ZTR_DS_ENTRY_SYMBOL);
  const ztr_ds_api* table = entry(ZTR_DS_ABI_VERSION);
  if (table == nullptr || table->abi_version != ZTR_DS_ABI_VERSION) {
    throw platform::ModuleLoadError("module 'ztr_desk_signin' does not offer interface version " +
                                        std::to_string(ZTR_DS_ABI_VERSION),
                                    kPackageName);
  }
  auto require = [&](bool present, const char* name) {
    if (!present) {
      throw platform::ModuleLoadError(std::string("cannot import name '") + name +
                                          "' from 'ztr_desk_signin'",
                                      kPackageName);
    }
  };
  require(table->desk_signin_error_name != nullptr, "DeskSigninError");
  require(table->proof_keys_pair_name != nullptr, "ProofKeysPair");
  require(table->create_proof_keys_pair != nullptr, "create_proof_keys_pair");
  require(table->create_state != nullptr, "create_state");
  require(table->validate_token_payload != nullptr, "validate_token_payload");
  require(table->desktop_login_create != nullptr && table->desktop_login_run != nullptr &&
              table->desktop_login_destroy != nullptr,
          "DesktopLogin");
  return table;
}

void set_package_for_testing(const ztr_ds_api* table) { g_override.store(table); }

}  // namespace detail

// --- offered names ---------------------------------------------------------------------------

ProofKeysPair create_proof_keys_pair() {
  std::string text;
  check(api().create_proof_keys_pair(output_into(text)), text);
  Json pair = parse_result(text);
  return ProofKeysPair(pair.at("verifier").get<std::string>(), pair.at("challenge").get<std::string>());
}

std::string create_state() {
  std::string text;
  check(api().create_state(output_into(text)), text);
  return text;
}

Json validate_token_payload(const Json& payload) {
  std::string text;
  check(api().validate_token_payload(platform::dump_one_line(payload).c_str(), output_into(text)), text);
  return parse_result(text);
}

// --- options ---------------------------------------------------------------------------------

void apply_login_kwargs(DesktopLoginOptions& options, const Json& kwargs) {
  if (kwargs.is_null()) return;
  if (!kwargs.is_object()) throw TypeError("login options must be a map, not " + kind_name(kwargs));
  for (const auto& item : kwargs.items()) {
    const std::string& name = item.key();
    const Json& value = item.value();
    auto text = [&](std::optional<std::string>& field) {
      if (value.is_null()) field.reset();
      else if (value.is_string()) field = value.get<std::string>();
      else throw TypeError("DesktopLogin() argument '" + name + "' must be str or None, not " + kind_name(value));
    };
    auto hook = [&] {
      if (!value.is_null()) throw TypeError("DesktopLogin() argument '" + name + "' must be callable");
    };
    if (name == "login_page_url") text(options.login_page_url);
    else if (name == "token_url") text(options.token_url);
    else if (name == "client_id") text(options.client_id);
    else if (name == "success_redirect_url") text(options.success_redirect_url);
    else if (name == "timeout") {
      if (!platform::is_number(value)) {
        throw TypeError("DesktopLogin() argument 'timeout' must be a number, not " + kind_name(value));
      }
      options.timeout = platform::number_as_double(value);
    } else if (name == "token_saver") {
      hook();
      options.token_saver = TokenSaver{};
    } else if (name == "on_authorization_received") {
      hook();
      options.on_authorization_received = nullptr;
    } else if (name == "on_token_received") {
      hook();
      options.on_token_received = nullptr;
    } else if (name == "browser_opener") {
      hook();
      options.browser_opener = nullptr;
    } else if (name == "urlopen") {
      hook();
      options.urlopen = nullptr;
    } else {
      throw TypeError("DesktopLogin() got an unexpected keyword argument '" + name + "'");
    }
  }
}

// --- DesktopLogin ----------------------------------------------------------------------------

struct DesktopLogin::Impl {
  const ztr_ds_api* api = nullptr;
  Json base_options;
  HookContext context;
  ztr_ds_hooks hooks{};
  ztr_ds_login* login = nullptr;
};

DesktopLogin::DesktopLogin(const DesktopLoginOptions& options) : impl_(std::make_unique<Impl>()) {
  if (!std::isfinite(options.timeout)) throw TypeError("DesktopLogin() argument 'timeout' must be a finite number");
  impl_->api = &api();
  Json base = Json::object();
  base["login_page_url"] = configured_or(options.login_page_url, signin_config::desktop_login_page_url);
  base["token_url"] = configured_or(options.token_url, signin_config::desktop_token_url);
  base["client_id"] = options.client_id ? *options.client_id : signin_config::desktop_client_id();
  base["callback_path"] = signin_config::LOOPBACK_PATH;
  base["timeout"] = whole_seconds(options.timeout);
  impl_->context.token_saver = options.token_saver
                                   ? *options.token_saver
                                   : TokenSaver([](const Json& info) { save_desktop_token(info); });
  base["success_redirect_url"] =
      options.success_redirect_url ? *options.success_redirect_url : signin_config::desktop_login_success_url();
  impl_->context.on_authorization_received = options.on_authorization_received;
  impl_->context.on_token_received = options.on_token_received;
  impl_->context.browser_opener = options.browser_opener;
  impl_->context.urlopen = options.urlopen;
  impl_->hooks = c_hooks(impl_->context);
  impl_->base_options = std::move(base);

  std::string text;
  int status = impl_->api->desktop_login_create(platform::dump_one_line(impl_->base_options).c_str(),
                                                &impl_->hooks, &impl_->login, output_into(text));
  check(status, text);
}

DesktopLogin::~DesktopLogin() {
  if (impl_ && impl_->login != nullptr) impl_->api->desktop_login_destroy(impl_->login);
}

const Json& DesktopLogin::base_options() const { return impl_->base_options; }

Json DesktopLogin::run() {
  std::string text;
  impl_->context.failure = nullptr;
  impl_->context.secrets.clear();
  int status = impl_->api->desktop_login_run(impl_->login, output_into(text));
  check(status, text, &impl_->context);
  return map_or_null(parse_result(text), "DesktopLogin.run()");
}

Json run_desktop_login(const DesktopLoginOptions& options) {
  DesktopLogin login(options);
  return login.run();
}

// --- thin layers over the package's functions ------------------------------------------------

std::optional<std::string> build_login_page_url(const LoginPageArgs& args) {
  const ztr_ds_api& table = api();
  std::string client_id = args.client_id ? *args.client_id : signin_config::desktop_client_id();
  Json call = Json::object();
  call["login_page_url"] = configured_or(args.login_page_url, signin_config::desktop_login_page_url);
  call["redirect_uri"] = args.redirect_uri;
  call["state"] = args.state;
  call["proof_keys"] = {{"verifier", args.proof_keys.verifier()}, {"challenge", args.proof_keys.challenge()}};
  call["client_id"] = client_id;
  call["callback_path"] = signin_config::LOOPBACK_PATH;
  if (table.build_login_page_url == nullptr) {
    throw platform::RuntimeError("module 'ztr_desk_signin' has no attribute 'build_login_page_url'");
  }
  std::string text;
  check(table.build_login_page_url(platform::dump_one_line(call).c_str(), output_into(text)), text);
  Json result = parse_result(text);
  if (result.is_null()) return std::nullopt;
  if (!result.is_string()) {
    throw TypeError("build_login_page_url must return text, not " + kind_name(result));
  }
  return result.get<std::string>();
}

Json exchange_app_code(const ExchangeArgs& args) {
  const ztr_ds_api& table = api();
  Json call = Json::object();
  call["token_url"] = configured_or(args.token_url, signin_config::desktop_token_url);
  call["code"] = args.code;
  call["redirect_uri"] = args.redirect_uri;
  call["code_verifier"] = args.code_verifier;
  call["client_id"] = args.client_id ? *args.client_id : signin_config::desktop_client_id();
  if (table.exchange_code == nullptr) {
    throw platform::RuntimeError("module 'ztr_desk_signin' has no attribute 'exchange_code'");
  }
  HookContext context;
  context.urlopen = args.urlopen;
  context.secrets = {args.code, args.code_verifier};
  ztr_ds_hooks hooks = c_hooks(context);
  std::string text;
  check(table.exchange_code(platform::dump_one_line(call).c_str(), &hooks, output_into(text)), text,
        &context);
  return map_or_null(parse_result(text), "exchange_code");
}

// --- the default token saver -----------------------------------------------------------------

void save_desktop_token(const Json& token_info, const std::optional<std::string>& appname) {
  if (!token_info.is_object()) {
    throw TypeError("token information must be a map, not " + kind_name(token_info));
  }
  wx_qr_login::TokenStore store(wx_qr_login::TokenStoreOptions{
      .appname = appname && !appname->empty() ? *appname : host::env_settings::get_app_name(),
      .token_dir = platform::path_text(host::app_dirs::auth_root()),
      .token_filename = wx_qr_login::DEFAULT_TOKEN_FILENAME,
      .token_key = wx_qr_login::DEFAULT_TOKEN_KEY,
  });
  for (const char* key : {"tokenid", "token"}) {
    if (!token_info.contains(key)) {
      throw platform::InvalidValueError(std::string("token information has no '") + key + "'");
    }
  }
  const Json& token = token_info["token"];
  std::string token_text;
  if (token.is_string()) {
    token_text = token.get<std::string>();
  } else if (platform::is_integer(token)) {
    token_text = platform::text_form(token);
  } else {
    // Storing "None" or "True" as a token would look like a sign-in that the service refuses.
    throw TypeError("token information has a token that is not text: " + kind_name(token));
  }
  auto uid = token_info.find("uid");
  store.save_token(token_info["tokenid"], token_text, uid == token_info.end() ? Json("") : *uid);
}

}  // namespace ztr_vellum::desk_signin
