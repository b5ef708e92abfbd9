// The sign-in session: settings, results, callbacks and the code exchange.
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "host/panel_instance.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "ztr_vellum/wx_qr_login.hpp"

namespace ztr_vellum::wx_qr_login {

using platform::InvalidValueError;
using platform::RuntimeError;
using platform::TypeError;

namespace {

// ---- callback slots ---------------------------------------------------------------------------
// The slots are never destroyed: a request thread of a finished wait may still give a notice
// while the process exits.
template <class Callback>
struct Slot {
  std::mutex lock;
  Callback callback;
};

Slot<std::function<void()>>& _login_done_callback() {
  static auto* slot = new Slot<std::function<void()>>;
  return *slot;
}
Slot<std::function<void(const std::string&)>>& _login_page_callback() {
  static auto* slot = new Slot<std::function<void(const std::string&)>>;
  return *slot;
}
Slot<std::function<void()>>& _login_token_callback() {
  static auto* slot = new Slot<std::function<void()>>;
  return *slot;
}

template <class Callback>
Callback copy_of(Slot<Callback>& slot) {
  std::lock_guard<std::mutex> guard(slot.lock);
  return slot.callback;
}

template <class Callback>
void replace(Slot<Callback>& slot, Callback callback) {
  Callback old;
  {
    std::lock_guard<std::mutex> guard(slot.lock);
    old = std::exchange(slot.callback, std::move(callback));
  }
  // `old` (and whatever it holds) goes away outside the lock.
}

// ---- config options ---------------------------------------------------------------------------

std::string kind_of(const ConfigValue& value) {
  switch (value.index()) {
    case 0: return "null";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float";
    default: return "str";
  }
}

[[noreturn]] void wrong_kind(const std::string& name, const ConfigValue& value,
                             const char* wanted) {
  throw TypeError("配置项 " + name + " 需要 " + wanted + "，得到 " + kind_of(value));
}

std::string as_text(const std::string& name, const ConfigValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  wrong_kind(name, value, "str");
}

bool as_flag(const std::string& name, const ConfigValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i != 0;
  wrong_kind(name, value, "bool");
}

double as_seconds(const std::string& name, const ConfigValue& value) {
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  wrong_kind(name, value, "float");
}

// ---- masking ----------------------------------------------------------------------------------

using Secrets = std::vector<std::string>;

// The values of "token" members that a text quotes as JSON, found by their spelling: a reply
// that could not be read as JSON (cut short, nested too deep) is shown as its text, and so is a
// message that quotes one. A value cut off at the text's end counts up to there.
void collect_quoted_tokens(std::string_view text, Secrets& out) {
  constexpr std::string_view kKey = "\"token\"";
  const auto skip_space = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return i;
  };
  for (std::size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    std::size_t i = skip_space(at + kKey.size());
    if (i >= text.size() || text[i] != ':') continue;
    i = skip_space(i + 1);
    if (i >= text.size()) continue;
    std::size_t end = i + 1;
    if (text[i] == '"') {
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      std::string literal(text.substr(i, std::min(end, text.size()) - i));
      literal += '"';
      try {
        out.push_back(platform::parse_json(literal).get<std::string>());
      } catch (const std::exception&) {
        // Cut off inside an escape: the characters before it.
        std::string value = literal.substr(1, literal.size() - 2);
        if (!value.empty() && value.back() == '\\') value.pop_back();
        if (!value.empty()) out.push_back(std::move(value));
      }
    } else {
      while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
      if (std::string_view("0123456789-").find(text[i]) != std::string_view::npos) {
        out.emplace_back(text.substr(i, end - i));
      }
    }
  }
}

// Every "token" member (text, or a number as its text) at any depth of `value`, and those that
// its texts quote.
void collect_tokens(const Json& value, Secrets& out) {
  if (value.is_string()) {
    collect_quoted_tokens(value.get_ref<const std::string&>(), out);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "token" && it.value().is_string()) out.push_back(it.value().get<std::string>());
      if (it.key() == "token" && platform::is_number(it.value())) out.push_back(platform::text_form(it.value()));
      collect_tokens(it.value(), out);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect_tokens(item, out);
  }
}

// The body of an HTTP error that an exchange's error text ends with ("HTTP <status>: <body>"),
// as JSON; null when there is none or it is not JSON.
Json http_error_body(const std::string& error) {
  for (std::size_t at = error.find("HTTP "); at != std::string::npos; at = error.find("HTTP ", at + 1)) {
    std::size_t i = at + 5;
    while (i < error.size() && error[i] >= '0' && error[i] <= '9') ++i;
    if (i == at + 5 || error.compare(i, 2, ": ") != 0) continue;
    try {
      return platform::parse_json(error.substr(i + 2));
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  return nullptr;
}

// Every "token" member masked whole, at any depth.
Json mask_token_members(const Json& value, bool is_token_member) {
  if (is_token_member) {
    if (value.is_string()) return mask_token_text(value.get<std::string>());
    if (platform::is_number(value)) {
      return mask_token_text(platform::text_form(value));
    }
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = mask_token_members(it.value(), it.key() == "token");
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(mask_token_members(item, false));
    return out;
  }
  return value;
}

// ---- exchange helpers -------------------------------------------------------------------------

std::int64_t saturate(double value) {
  if (value >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// A decimal integer text: blanks around, an optional sign, ASCII digits with single underscores
// between them. Values beyond 64 bits saturate.
std::optional<std::int64_t> parse_integer_text(std::string_view raw) {
  const std::string text = platform::trim(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return std::nullopt;
  std::int64_t value = 0;
  bool saturated = false;
  bool last_was_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      if (!last_was_digit || i + 1 >= text.size()) return std::nullopt;
      last_was_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    last_was_digit = true;
    const int digit = c - '0';
    if (!saturated) {
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        saturated = true;
      } else {
        value = value * 10 + digit;
      }
    }
  }
  if (saturated) {
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  return negative ? -value : value;
}

WxLoginResult failed_exchange(const std::string& code, std::string error,
                              Json raw_response = nullptr) {
  WxLoginResult result;
  result.ok = false;
  result.code = code;
  result.error = std::move(error);
  result.raw_response = std::move(raw_response);
  return result;
}

}  // namespace

// ---- public functions -------------------------------------------------------------------------

void apply_config_option(WxLoginConfig& c, const ConfigOption& option) {
  const std::string& n = option.name;
  const ConfigValue& v = option.value;
  if (n == "appid") c.appid = as_text(n, v);
  else if (n == "redirect_uri") c.redirect_uri = as_text(n, v);
  else if (n == "state") c.state = as_text(n, v);
  else if (n == "wx_name") c.wx_name = as_text(n, v);
  else if (n == "server_root") c.server_root = as_text(n, v);
  else if (n == "wx_code_login_api") c.wx_code_login_api = as_text(n, v);
  else if (n == "host") c.host = as_text(n, v);
  else if (n == "port") {
    if (const auto* i = std::get_if<std::int64_t>(&v)) c.port = *i;
    else wrong_kind(n, v, "int");
  } else if (n == "open_browser") c.open_browser = as_flag(n, v);
  else if (n == "verify_tls") c.verify_tls = as_flag(n, v);
  else if (n == "appname") c.appname = as_text(n, v);
  else if (n == "token_dir") {
    if (std::holds_alternative<std::nullptr_t>(v)) c.token_dir.reset();
    else c.token_dir = as_text(n, v);
  } else if (n == "token_filename") c.token_filename = as_text(n, v);
  else if (n == "token_key") c.token_key = as_text(n, v);
  else if (n == "save_token") c.save_token = as_flag(n, v);
  else if (n == "done_page_wait_seconds") c.done_page_wait_seconds = as_seconds(n, v);
  else if (n == "done_page_keepalive_seconds") c.done_page_keepalive_seconds = as_seconds(n, v);
  else if (n == "done_url") c.done_url = as_text(n, v);
  else throw TypeError("未知配置项: " + n);
}

std::string mask_token_text(const std::string& token) {
  if (token.empty()) return token;
  if (!platform::is_valid_utf8(token)) return "***";
  const std::u32string points = platform::utf8_to_u32(token);
  if (points.size() <= 8) return "***";
  return platform::u32_to_utf8(points.substr(0, 4)) + "***" +
         platform::u32_to_utf8(points.substr(points.size() - 4));
}

Json WxLoginResult::to_dict(bool mask_token) const {
  Json out = Json::object();
  out["ok"] = ok;
  out["error"] = error;
  out["code"] = code;
  out["state"] = state;
  out["tokenid"] = tokenid;
  out["token"] = mask_token ? mask_token_text(token) : token;
  out["uid"] = uid;
  out["data"] = data;
  out["raw_response"] = raw_response;
  out["token_file"] = token_file;
  return out;
}

void set_login_done_callback(std::function<void()> callback) {
  replace(_login_done_callback(), std::move(callback));
}

void set_login_page_callback(std::function<void(const std::string& url)> callback) {
  replace(_login_page_callback(), std::move(callback));
}

void set_login_token_callback(std::function<void()> callback) {
  replace(_login_token_callback(), std::move(callback));
}

namespace detail {

void _notify_login_done() {
  const auto callback = copy_of(_login_done_callback());
  if (!callback) return;
  try {
    callback();
  } catch (...) {
  }
}

void _notify_login_page_ready(const std::string& url) {
  const auto callback = copy_of(_login_page_callback());
  if (!callback) return;
  try {
    callback(url);
  } catch (...) {
  }
}

void _notify_login_token_saved() {
  const auto callback = copy_of(_login_token_callback());
  if (callback) {
    try {
      callback();
    } catch (...) {
    }
  }
  // The panel is told whether a callback was registered or not.
  try {
    host::panel_instance::notify_login_token_saved();
  } catch (...) {
  }
}

std::int64_t read_errcode(const Json& reply, const std::string& code) {
  if (!reply.is_object() || !reply.contains("errcode")) return -1;
  const Json& value = reply["errcode"];
  if (platform::is_wide_integer(value)) return *platform::saturated_integer(value);
  if (platform::is_float(value)) {
    const double d = platform::number_as_double(value);
    if (!std::isfinite(d)) {
      throw InvalidValueError("登录接口返回的 errcode 不是有限数: " + platform::text_form(value));
    }
    return saturate(std::trunc(d));
  }
  switch (value.type()) {
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::string: {
      const auto parsed = parse_integer_text(value.get<std::string>());
      if (!parsed) {
        Secrets secrets{code};
        collect_tokens(reply, secrets);
        throw InvalidValueError("登录接口返回的 errcode 不是整数: " +
                                platform::display_form(mask_nested_tokens(value, secrets)));
      }
      return *parsed;
    }
    default:
      // The kind only: a list or object could carry anything of the reply into a log.
      throw TypeError(std::string("登录接口返回的 errcode 类型无效: ") + value.type_name());
  }
}

std::vector<std::string> record_secrets(const WxLoginResult& result) {
  Secrets secrets{result.token, result.code};
  collect_tokens(result.data, secrets);
  collect_tokens(result.raw_response, secrets);
  collect_tokens(http_error_body(result.error), secrets);
  collect_quoted_tokens(result.error, secrets);
  return secrets;
}

Json mask_nested_tokens(const Json& value, const std::vector<std::string>& secrets) {
  Secrets all = secrets;
  collect_tokens(value, all);
  return platform::mask_secrets_in(mask_token_members(value, false), all, mask_token_text);
}

std::string mask_error_text(const std::string& error, const std::vector<std::string>& secrets) {
  for (const std::string_view own : {kReplyNotAnObject, kReplyWithoutData, kReplyWithoutToken}) {
    if (error == own) return error;
  }
  for (const std::string_view head : {kRequestFailedHead, kSaveFailedHead}) {
    if (error.starts_with(head)) {
      return std::string(head) + platform::mask_secrets(error.substr(head.size()), secrets, mask_token_text);
    }
  }
  return platform::mask_secrets(error, secrets, mask_token_text);
}

}  // namespace detail

// ---- the session ------------------------------------------------------------------------------

namespace {
TokenStore make_token_store(const WxLoginConfig& c) {
  return TokenStore(TokenStoreOptions{.appname = c.appname,
                                      .token_dir = c.token_dir,
                                      .token_filename = c.token_filename,
                                      .token_key = c.token_key});
}

std::shared_ptr<WxLoginConfig> configured(std::shared_ptr<WxLoginConfig> config,
                                          const std::vector<ConfigOption>& options) {
  if (!config) config = std::make_shared<WxLoginConfig>();
  for (const auto& option : options) apply_config_option(*config, option);
  return config;
}
}  // namespace

WxLocalHttpLogin::WxLocalHttpLogin(std::shared_ptr<WxLoginConfig> config,
                                   const std::vector<ConfigOption>& options)
    : config_(configured(std::move(config), options)), token_store_(make_token_store(*config_)) {}

WxLoginResult WxLocalHttpLogin::login(std::string_view login_mode, std::int64_t timeout) {
  WxLoginResult waited = _wait_for_wx_code(timeout);
  if (!waited.ok) return waited;
  if (login_mode == "code") return waited;
  return wx_code_login(waited.code);
}

WxLoginResult WxLocalHttpLogin::wx_code_login(const std::string& code) {
  const WxLoginConfig& cfg = *config_;
  const std::string url = _join_url(cfg.server_root, cfg.wx_code_login_api);
  Json form = Json::object();
  form["code"] = code;
  form["name"] = cfg.wx_name;

  Json reply;
  try {
    reply = _http_post_form(url, form, cfg.verify_tls);
  } catch (const std::exception& e) {
    return failed_exchange(code, std::string(detail::kRequestFailedHead) + e.what());
  }
  if (!reply.is_object()) return failed_exchange(code, std::string(detail::kReplyNotAnObject), reply);

  const std::int64_t errcode = detail::read_errcode(reply, code);
  if (errcode != 0) {
    std::string error;
    if (reply.contains("errmsg") && !platform::is_empty(reply["errmsg"])) {
      error = platform::text_form(reply["errmsg"]);
    } else if (reply.contains("message") && !platform::is_empty(reply["message"])) {
      error = platform::text_form(reply["message"]);
    } else {
      // The whole reply, without any token it might carry.
      error = platform::text_form(detail::mask_nested_tokens(reply));
    }
    return failed_exchange(code, std::move(error), reply);
  }

  if (!reply.contains("data") || !reply["data"].is_object()) {
    return failed_exchange(code, std::string(detail::kReplyWithoutData), reply);
  }
  const Json& data = reply["data"];
  const Json tokenid = data.contains("tokenid") ? data["tokenid"] : Json(0);
  std::string token;
  if (data.contains("token") && !data["token"].is_null()) {
    token = platform::text_form(data["token"]);
  }
  const Json uid = data.contains("uid") ? data["uid"] : Json("");
  if (platform::is_empty(tokenid) || token.empty()) {
    return failed_exchange(code, std::string(detail::kReplyWithoutToken), reply);
  }

  const bool save = cfg.save_token;
  if (save) {
    try {
      token_store_.save_token(tokenid, token, uid);
    } catch (const std::exception& e) {
      return failed_exchange(code, std::string(detail::kSaveFailedHead) + e.what(), reply);
    }
    detail::_notify_login_token_saved();
  }

  WxLoginResult result;
  result.ok = true;
  result.code = code;
  result.tokenid = tokenid;
  result.token = std::move(token);
  result.uid = uid;
  result.data = data;
  result.raw_response = std::move(reply);
  result.token_file = save ? platform::path_text(token_store_.path()) : std::string();
  return result;
}

Json WxLocalHttpLogin::load_saved_token() const {
  const auto entry = token_store_.load_token();
  return entry ? *entry : Json(nullptr);
}

void WxLocalHttpLogin::clear_saved_token() const { token_store_.clear_token(); }

Json WxLocalHttpLogin::_http_post_form(const std::string& url, const Json& data,
                                       bool verify_tls) {
  std::string body;
  if (data.is_object()) {
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (!body.empty()) body += '&';
      const Json& value = it.value();
      body += platform::form_encode(it.key());
      body += '=';
      body += platform::form_encode(value.is_string() ? value.get<std::string>()
                                                      : platform::text_form(value));
    }
  }
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                     {"User-Agent", WX_LOGIN_PRODUCT}};
  request.body = std::move(body);
  request.timeout_seconds = 30.0;
  request.verify_tls = platform::starts_with_icase(url, "https://") ? verify_tls : true;

  std::string text;
  try {
    text = platform::utf8_replacing_invalid(platform::http_send(request).body);
  } catch (const platform::HttpStatusError& e) {
    throw RuntimeError("HTTP " + std::to_string(e.status()) + ": " +
                           platform::utf8_replacing_invalid(e.body()),
                       std::current_exception());
  }
  try {
    return platform::parse_json(text);
  } catch (const InvalidValueError&) {
    return Json(text);
  } catch (const platform::DecodeError&) {
    return Json(text);
  }
}

std::string WxLocalHttpLogin::_join_url(const std::string& root, const std::string& api) {
  if (api.rfind("http://", 0) == 0 || api.rfind("https://", 0) == 0) return api;
  std::size_t end = root.size();
  while (end > 0 && root[end - 1] == '/') --end;
  std::size_t begin = 0;
  while (begin < api.size() && api[begin] == '/') ++begin;
  return root.substr(0, end) + "/" + api.substr(begin);
}

WxLoginResult wx_local_http_login(const std::string& appname,
                                  const WxLocalHttpLoginOptions& options) {
  if (appname.empty()) throw InvalidValueError("appname 为必选参数，且不能为空");
  std::vector<ConfigOption> all;
  all.reserve(options.options.size() + 1);
  all.push_back({"appname", appname});
  all.insert(all.end(), options.options.begin(), options.options.end());
  WxLocalHttpLogin session(options.config, all);
  return session.login(options.login_mode, options.timeout);
}

}  // namespace ztr_vellum::wx_qr_login
