// The browser sign-in package: a proof-key (S256) authorisation-code sign-in through a loopback
// callback.
//
// One run: fresh proof keys and state; a loopback HTTP/1.0 server on 127.0.0.1 with a port the
// system picks; the login page address (the configured page with response_type, client_id,
// redirect_uri, state, code_challenge and code_challenge_method=S256 added) opened in the
// browser; one callback on the callback path carrying this sign-in's state (exact match; any
// other request there is refused with 400 and the wait goes on); the code exchanged with the
// verifier at the token address (a JSON POST); the token saver and the callbacks; the browser
// sent on to the success page. Time-out, a refusal or a callback without a code, and a bad token
// reply end the run with a DeskSigninError. Messages never carry the token, the code or the
// verifier, not even where an outside text quotes them: they are masked.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/browser.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/loopback_server.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "ztr_desk_signin/proof_keys.hpp"
#include "ztr_desk_signin/signin_abi.h"

struct ztr_ds_login {
  ztr_vellum::platform::Json options;
  ztr_ds_hooks hooks{};
};

namespace {

namespace platform = ztr_vellum::platform;
using platform::Json;

// Failure kinds, turned into status codes at the boundary.
class SigninFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ArgumentFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class HookFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void write(ztr_ds_output out, std::string_view text) {
  if (out.write != nullptr) out.write(out.sink, text.data(), text.size());
}

// The authorisation code, the verifier and the tokens that the operation under way on this
// thread has handled. Outside texts (a token endpoint's error message, a callback's error) may
// quote them; no failure text takes them out of the package: every one is masked first.
thread_local std::vector<std::string>* t_secrets = nullptr;

class SecretScope {
 public:
  SecretScope() : outer_(std::exchange(t_secrets, &secrets_)) {}
  ~SecretScope() { t_secrets = outer_; }
  SecretScope(const SecretScope&) = delete;
  SecretScope& operator=(const SecretScope&) = delete;

 private:
  std::vector<std::string> secrets_;
  std::vector<std::string>* outer_;
};

void keep_secret(std::string_view secret) {
  if (t_secrets != nullptr && !secret.empty()) t_secrets->emplace_back(secret);
}

// The tokens of a token endpoint's reply, bare or in its envelope's "data".
void keep_reply_tokens(const Json& reply) {
  if (!reply.is_object()) return;
  for (const Json* holder : {&reply, reply.contains("data") ? &reply["data"] : nullptr}) {
    if (holder == nullptr || !holder->is_object() || !holder->contains("token")) continue;
    const Json& token = (*holder)["token"];
    if (token.is_string() || platform::is_number(token)) keep_secret(platform::text_form(token));
  }
}

std::string conceal(std::string text) {
  if (t_secrets == nullptr) return text;
  return platform::mask_secrets(std::move(text), *t_secrets,
                                [](const std::string&) { return std::string("***"); });
}

template <class Body>
int guarded(ztr_ds_output out, Body&& body) {
  SecretScope secrets;
  try {
    std::string result = body();
    write(out, result);
    return ZTR_DS_OK;
  } catch (const HookFailure& e) {
    write(out, conceal(e.what()));
    return ZTR_DS_HOOK_FAILED;
  } catch (const SigninFailure& e) {
    write(out, conceal(e.what()));
    return ZTR_DS_DESK_SIGNIN_ERROR;
  } catch (const ArgumentFailure& e) {
    write(out, conceal(e.what()));
    return ZTR_DS_TYPE_ERROR;
  } catch (const std::exception& e) {
    write(out, conceal(e.what()));
    return ZTR_DS_ERROR;
  } catch (...) {
    write(out, "unknown failure in the sign-in package");
    return ZTR_DS_ERROR;
  }
}

void append_to(void* sink, const char* data, std::size_t size) {
  static_cast<std::string*>(sink)->append(data, size);
}
ztr_ds_output output_into(std::string& text) { return ztr_ds_output{&text, &append_to}; }

Json parse_argument(const char* json_text) {
  if (json_text == nullptr) throw ArgumentFailure("missing arguments");
  Json value;
  try {
    value = platform::parse_json(json_text);
  } catch (const std::exception& e) {
    throw ArgumentFailure(std::string("arguments are not valid JSON: ") + e.what());
  }
  if (!value.is_object()) throw ArgumentFailure("arguments must be a JSON object");
  return value;
}

std::string text_argument(const Json& args, const char* name, const char* operation) {
  auto it = args.find(name);
  if (it == args.end()) {
    throw ArgumentFailure(std::string(operation) + "() missing required argument '" + name + "'");
  }
  if (!it->is_string()) {
    throw ArgumentFailure(std::string(operation) + "() argument '" + name + "' must be text");
  }
  return it->get<std::string>();
}

// A short, printable echo of an outside text for a message. The secrets are masked before the
// text is shortened, so that no part of one is left at the cut.
std::string printable(std::string_view text, std::size_t limit = 120) {
  std::string out;
  for (char c : conceal(std::string(text))) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    unsigned char u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7F) ? c : '?';
  }
  return out;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// --- the package's operations ----------------------------------------------------------------

std::string build_login_page_url(const Json& args) {
  const char* op = "build_login_page_url";
  std::string page = text_argument(args, "login_page_url", op);
  std::string redirect_uri = text_argument(args, "redirect_uri", op);
  std::string state = text_argument(args, "state", op);
  std::string client_id = text_argument(args, "client_id", op);
  text_argument(args, "callback_path", op);
  auto keys = args.find("proof_keys");
  if (keys == args.end() || !keys->is_object() || !keys->contains("challenge") ||
      !(*keys)["challenge"].is_string()) {
    throw ArgumentFailure("build_login_page_url() needs proof_keys with a challenge");
  }
  std::string fragment;
  std::size_t hash = page.find('#');
  if (hash != std::string::npos) {
    fragment = page.substr(hash);
    page.erase(hash);
  }
  platform::QueryItems items = {{"response_type", "code"},
                                {"client_id", client_id},
                                {"redirect_uri", redirect_uri},
                                {"state", state},
                                {"code_challenge", (*keys)["challenge"].get<std::string>()},
                                {"code_challenge_method", "S256"}};
  std::size_t question = page.find('?');
  if (question == std::string::npos) page += '?';
  else if (question + 1 != page.size() && page.back() != '&') page += '&';
  return page + platform::encode_query(items) + fragment;
}

Json validate_token_payload(const Json& payload) {
  if (!payload.is_object()) throw SigninFailure("The token endpoint's reply is not a JSON object.");
  keep_reply_tokens(payload);
  Json data = payload;
  auto errcode = payload.find("errcode");
  if (errcode != payload.end()) {
    bool ok = (errcode->is_number_integer() && errcode->get<long long>() == 0) ||
              (errcode->is_string() && platform::trim(errcode->get<std::string>()) == "0");
    if (!ok) {
      std::string reason;
      for (const char* key : {"errmsg", "message"}) {
        auto it = payload.find(key);
        if (reason.empty() && it != payload.end() && it->is_string()) reason = conceal(it->get<std::string>());
      }
      if (reason.empty()) reason = "errcode " + printable(platform::text_form(*errcode));
      throw SigninFailure("The token endpoint refused the sign-in: " + reason);
    }
    auto inner = payload.find("data");
    data = inner == payload.end() ? Json() : *inner;
  }
  if (!data.is_object()) throw SigninFailure("The token endpoint's reply holds no token information.");
  auto tokenid = data.find("tokenid");
  if (tokenid == data.end() || tokenid->is_null() || tokenid->is_boolean() ||
      tokenid->is_structured() || (tokenid->is_string() && tokenid->get<std::string>().empty())) {
    throw SigninFailure("The token endpoint's reply has no valid tokenid.");
  }
  auto token = data.find("token");
  if (token == data.end() || !token->is_string() || token->get<std::string>().empty()) {
    throw SigninFailure("The token endpoint's reply has no valid token.");
  }
  Json info = Json::object();
  info["tokenid"] = *tokenid;
  info["token"] = *token;
  auto uid = data.find("uid");
  if (uid != data.end()) info["uid"] = *uid;
  return info;
}

platform::HttpResponse send(const platform::HttpRequest& request, const ztr_ds_hooks* hooks) {
  if (hooks != nullptr && hooks->urlopen != nullptr) {
    Json headers = Json::array();
    for (const auto& [name, value] : request.headers) headers.push_back(Json::array({name, value}));
    Json meta_request = {{"method", request.method},
                         {"url", request.url},
                         {"headers", headers},
                         {"timeout", request.timeout_seconds}};
    std::string meta_text, body;
    int rc = hooks->urlopen(hooks->context, platform::dump_one_line(meta_request).c_str(),
                            request.body.data(), request.body.size(), output_into(meta_text),
                            output_into(body));
    if (rc != 0) throw HookFailure("the urlopen hook failed");
    platform::HttpResponse response;
    try {
      Json meta = platform::parse_json(meta_text);
      response.status = meta.at("status").get<long>();
      for (const Json& pair : meta.value("headers", Json::array())) {
        response.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
      }
    } catch (const std::exception&) {
      throw SigninFailure("The urlopen hook gave an answer without a status.");
    }
    response.body = std::move(body);
    return response;
  }
  try {
    return platform::http_send(request);
  } catch (const platform::HttpStatusError& e) {
    platform::HttpResponse response;
    response.status = e.status();
    response.headers = e.headers();
    response.body = e.body();
    return response;
  } catch (const platform::HttpError& e) {
    throw SigninFailure(std::string("The token request failed: ") + e.what());
  }
}

Json exchange_code(const Json& args, const ztr_ds_hooks* hooks) {
  const char* op = "exchange_code";
  std::string token_url = text_argument(args, "token_url", op);
  Json body = Json::object();
  body["grant_type"] = "authorization_code";
  body["code"] = text_argument(args, "code", op);
  body["redirect_uri"] = text_argument(args, "redirect_uri", op);
  body["code_verifier"] = text_argument(args, "code_verifier", op);
  keep_secret(body["code"].get<std::string>());
  keep_secret(body["code_verifier"].get<std::string>());
  body["client_id"] = text_argument(args, "client_id", op);

  platform::HttpRequest request;
  request.method = "POST";
  request.url = token_url;
  request.headers = {{"Content-Type", "application/json; charset=utf-8"},
                     {"Accept", "application/json"}};
  request.body = platform::dump_one_line(body);
  request.timeout_seconds = 30.0;
  platform::HttpResponse response = send(request, hooks);
  Json reply;
  bool parsed = false;
  try {
    reply = platform::parse_json(response.body);
    parsed = true;
  } catch (const std::exception&) {
  }
  keep_reply_tokens(reply);
  if (response.status >= 400) {
    std::string reason;
    if (parsed && reply.is_object()) {
      for (const char* key : {"errmsg", "message", "error"}) {
        auto it = reply.find(key);
        if (reason.empty() && it != reply.end() && it->is_string()) reason = printable(it->get<std::string>());
      }
    }
    throw SigninFailure("The token endpoint answered HTTP " + std::to_string(response.status) +
                        (reason.empty() ? "." : ": " + reason));
  }
  if (!parsed) throw SigninFailure("The token endpoint's reply is not valid JSON.");
  return validate_token_payload(reply);
}

// --- the sign-in run -------------------------------------------------------------------------

platform::LoopbackResponse page(int status, const std::string& title, const std::string& text) {
  platform::LoopbackResponse r;
  r.status = status;
  r.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head><body><h1>" + title + "</h1><p>" + text + "</p></body></html>\n";
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Content-Length", std::to_string(r.body.size())},
               {"Cache-Control", "no-store"},
               {"Connection", "close"}};
  return r;
}

// What the callback request and the run hand each other.
struct CallbackSlot {
  std::mutex mutex;
  std::condition_variable changed;
  bool received = false;
  platform::QueryItems query;
  bool decided = false;
  platform::LoopbackResponse reply;
  bool replied = false;
};

std::string first_param(const platform::QueryItems& items, const std::string& name, bool& present) {
  for (const auto& [key, value] : items) {
    if (key == name) {
      present = true;
      return value;
    }
  }
  present = false;
  return {};
}

// Gives the waiting browser its answer on every way out of a run, and lets it arrive before the
// server goes away.
class ReplyGuard {
 public:
  explicit ReplyGuard(std::shared_ptr<CallbackSlot> slot) : slot_(std::move(slot)) {}
  ~ReplyGuard() {
    decide(page(500, "Sign-in failed", "The sign-in did not complete. You may close this window."));
    std::unique_lock lock(slot_->mutex);
    if (slot_->received) {
      slot_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return slot_->replied; });
    }
  }
  void decide(platform::LoopbackResponse reply) {
    std::lock_guard lock(slot_->mutex);
    if (slot_->decided) return;
    slot_->decided = true;
    slot_->reply = std::move(reply);
    slot_->changed.notify_all();
  }

 private:
  std::shared_ptr<CallbackSlot> slot_;
};

void call_token_hook(int (*hook)(void*, const char*), void* context, const Json& info) {
  if (hook == nullptr) return;
  if (hook(context, platform::dump_one_line(info).c_str()) != 0) {
    throw HookFailure("a sign-in callback failed");
  }
}

bool open_in_browser(const std::string& url, const ztr_ds_hooks& hooks) {
  if (hooks.browser_opener == nullptr) return platform::open_browser(url);
  std::string opened;
  if (hooks.browser_opener(hooks.context, url.c_str(), output_into(opened)) != 0) {
    throw HookFailure("the browser opener failed");
  }
  return opened == "true";
}

Json run_signin(const ztr_ds_login& login) {
  const Json& o = login.options;
  const std::string callback_path = o["callback_path"].get<std::string>();
  const long long timeout = o["timeout"].get<long long>();
  const std::string success_url = o["success_redirect_url"].get<std::string>();

  ztr_desk_signin::proof_keys::ProofKeysPair keys =
      ztr_desk_signin::proof_keys::create_proof_keys_pair();
  const std::string state = ztr_desk_signin::proof_keys::create_state();
  keep_secret(keys.verifier());

  auto slot = std::make_shared<CallbackSlot>();
  platform::LoopbackServerOptions server_options;
  server_options.host = "127.0.0.1";
  server_options.port = 0;
  server_options.thread_name = "ztr-desk-signin";
  server_options.io_timeout_seconds = 10.0;
  server_options.request_deadline_seconds = 10.0;
  server_options.max_connections = 32;
  platform::LoopbackServer server(
      server_options, [slot, callback_path, state](platform::LoopbackRequest& request) {
        if (request.path != callback_path) return platform::LoopbackResponse::error_reply(404);
        if (request.method != "GET") return platform::LoopbackResponse::error_reply(405);
        // Only the callback of this sign-in may end it: anything without its state (a stray
        // page, a forged link, a scan of the port) is refused and the wait goes on.
        platform::QueryItems query = platform::parse_query(request.query);
        bool has_state = false;
        const std::string got_state = first_param(query, "state", has_state);
        if (!has_state || !equal_constant_time(got_state, state)) {
          return page(400, "Sign-in failed", "This address does not belong to the sign-in in progress.");
        }
        std::unique_lock lock(slot->mutex);
        if (slot->received) {
          return page(409, "Already handled", "This sign-in has already been handled.");
        }
        slot->received = true;
        slot->query = std::move(query);
        slot->changed.notify_all();
        slot->changed.wait_for(lock, std::chrono::seconds(120), [&] { return slot->decided; });
        platform::LoopbackResponse reply =
            slot->decided ? slot->reply
                          : page(500, "Sign-in failed", "The sign-in did not complete.");
        reply.after_reply = [slot] {
          std::lock_guard done(slot->mutex);
          slot->replied = true;
          slot->changed.notify_all();
        };
        return reply;
      });
  ReplyGuard guard(slot);

  const std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string(server.port()) + callback_path;
  Json page_args = {{"login_page_url", o["login_page_url"]},
                    {"redirect_uri", redirect_uri},
                    {"state", state},
                    {"proof_keys", {{"verifier", keys.verifier()}, {"challenge", keys.challenge()}}},
                    {"client_id", o["client_id"]},
                    {"callback_path", callback_path}};
  const std::string login_url = build_login_page_url(page_args);
  if (!open_in_browser(login_url, login.hooks)) {
    std::fprintf(stderr, "Open this address in your browser to sign in:\n%s\n", login_url.c_str());
  }

  platform::QueryItems query;
  {
    std::unique_lock lock(slot->mutex);
    // The clock cannot hold a deadline centuries away: a longer time-out waits for a century,
    // which no user outlasts.
    constexpr long long kLongestWait = 100LL * 365 * 24 * 3600;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::seconds(std::clamp(timeout, 0LL, kLongestWait));
    if (!slot->changed.wait_until(lock, deadline, [&] { return slot->received; })) {
      throw SigninFailure("The browser sign-in timed out after " + std::to_string(timeout) +
                          " seconds.");
    }
    query = slot->query;
  }

  // The state matched already (the callback handler takes nothing else).
  bool has_error = false, has_code = false;
  std::string error = first_param(query, "error", has_error);
  std::string code = first_param(query, "code", has_code);
  keep_secret(code);
  auto refuse = [&](const std::string& message) {
    guard.decide(page(400, "Sign-in failed", "The sign-in was not accepted. You may close this window."));
    throw SigninFailure(message);
  };
  if (has_error) refuse("The sign-in was refused: " + printable(error));
  if (!has_code || code.empty()) refuse("The sign-in callback carried no authorization code.");

  if (login.hooks.on_authorization_received != nullptr &&
      login.hooks.on_authorization_received(login.hooks.context) != 0) {
    throw HookFailure("the authorization callback failed");
  }

  Json exchange_args = {{"token_url", o["token_url"]},
                        {"code", code},
                        {"redirect_uri", redirect_uri},
                        {"code_verifier", keys.verifier()},
                        {"client_id", o["client_id"]}};
  Json info = exchange_code(exchange_args, &login.hooks);
  call_token_hook(login.hooks.token_saver, login.hooks.context, info);
  call_token_hook(login.hooks.on_token_received, login.hooks.context, info);

  // A CR, LF or NUL would end the Location header and start one of its own.
  bool safe_location = !success_url.empty() &&
                       success_url.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  if (safe_location) {
    platform::LoopbackResponse redirect;
    redirect.status = 302;
    redirect.headers = {{"Location", success_url},
                        {"Content-Length", "0"},
                        {"Cache-Control", "no-store"},
                        {"Connection", "close"}};
    guard.decide(std::move(redirect));
  } else {
    guard.decide(page(200, "Signed in", "You are signed in. You may close this window."));
  }
  return info;
}

// A time-out number in whole seconds (truncated toward zero), kept within the integer range.
long long whole_seconds(const Json& number) {
  if (platform::is_integer(number)) return *platform::saturated_integer(number);
  const double whole = std::trunc(platform::number_as_double(number));
  if (whole >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
  if (whole <= -9223372036854775807.0) return std::numeric_limits<long long>::min();
  return static_cast<long long>(whole);
}

const char* const kOptionNames[] = {"login_page_url", "token_url",         "client_id",
                                    "callback_path",  "timeout",           "success_redirect_url"};

Json check_login_options(const Json& options) {
  for (const auto& item : options.items()) {
    bool known = false;
    for (const char* name : kOptionNames) known = known || item.key() == name;
    if (!known) {
      throw ArgumentFailure("DesktopLogin() got an unexpected keyword argument '" + item.key() + "'");
    }
  }
  Json checked = Json::object();
  for (const char* name : kOptionNames) {
    auto it = options.find(name);
    if (it == options.end()) {
      throw ArgumentFailure(std::string("DesktopLogin() missing required argument '") + name + "'");
    }
    if (std::string_view(name) == "timeout") {
      // An integer of any size (it saturates), or a finite double.
      const bool usable = platform::is_integer(*it) ||
                          (platform::is_float(*it) && std::isfinite(platform::number_as_double(*it)));
      if (!usable) throw ArgumentFailure("DesktopLogin() argument 'timeout' must be a number");
      checked[name] = whole_seconds(*it);
    } else {
      if (!it->is_string()) {
        throw ArgumentFailure(std::string("DesktopLogin() argument '") + name + "' must be text");
      }
      checked[name] = *it;
    }
  }
  return checked;
}

// --- the C boundary --------------------------------------------------------------------------

int api_create_proof_keys_pair(ztr_ds_output out) {
  return guarded(out, [] {
    auto keys = ztr_desk_signin::proof_keys::create_proof_keys_pair();
    return platform::dump_one_line(Json{{"verifier", keys.verifier()}, {"challenge", keys.challenge()}});
  });
}

int api_create_state(ztr_ds_output out) {
  return guarded(out, [] { return ztr_desk_signin::proof_keys::create_state(); });
}

int api_validate_token_payload(const char* payload_json, ztr_ds_output out) {
  return guarded(out, [&] {
    Json payload;
    try {
      payload = platform::parse_json(payload_json == nullptr ? "" : payload_json);
    } catch (const std::exception&) {
      throw SigninFailure("The token endpoint's reply is not valid JSON.");
    }
    return platform::dump_one_line(validate_token_payload(payload));
  });
}

int api_build_login_page_url(const char* args_json, ztr_ds_output out) {
  return guarded(out, [&] {
    return platform::dump_one_line(Json(build_login_page_url(parse_argument(args_json))));
  });
}

int api_exchange_code(const char* args_json, const ztr_ds_hooks* hooks, ztr_ds_output out) {
  return guarded(out, [&] {
    return platform::dump_one_line(exchange_code(parse_argument(args_json), hooks));
  });
}

int api_desktop_login_create(const char* options_json, const ztr_ds_hooks* hooks,
                             ztr_ds_login** login, ztr_ds_output out) {
  return guarded(out, [&] {
    if (login == nullptr) throw ArgumentFailure("no place for the DesktopLogin object");
    auto object = std::make_unique<ztr_ds_login>();
    object->options = check_login_options(parse_argument(options_json));
    if (hooks != nullptr) object->hooks = *hooks;
    *login = object.release();
    return std::string();
  });
}

int api_desktop_login_run(ztr_ds_login* login, ztr_ds_output out) {
  return guarded(out, [&] {
    if (login == nullptr) throw ArgumentFailure("no DesktopLogin object");
    return platform::dump_one_line(run_signin(*login));
  });
}

void api_desktop_login_destroy(ztr_ds_login* login) { delete login; }

}  // namespace

extern "C" ZTR_DS_EXPORT const ztr_ds_api* ztr_desk_signin_api(uint32_t abi_version) {
  static const ztr_ds_api api = {
      ZTR_DS_ABI_VERSION,
      static_cast<uint32_t>(sizeof(ztr_ds_api)),
      "DeskSigninError",
      "ProofKeysPair",
      &api_create_proof_keys_pair,
      &api_create_state,
      &api_validate_token_payload,
      &api_build_login_page_url,
      &api_exchange_code,
      &api_desktop_login_create,
      &api_desktop_login_run,
      &api_desktop_login_destroy,
  };
  return abi_version == ZTR_DS_ABI_VERSION ? &api : nullptr;
}
