#pragma once
// WeChat QR-code sign-in.
//
// A sign-in starts a small HTTP server on the loopback interface, opens the user's browser on
// its sign-in page (which frames WeChat's QR-connect page), waits until the maker's bridge page
// hands the WeChat authorisation code back through that page, and then, unless only the code is
// wanted, exchanges the code at the maker's open API for the sign-in token and saves it in the
// shared token file. The outcome is a WxLoginResult value; only caller errors (and an open API
// reply whose "errcode" cannot be read as a number) throw.
//
// Callbacks can be registered process-wide for three moments of a sign-in: the sign-in page is
// ready (with its address), the done page was served, and a token was saved. A new registration
// replaces the old one; a failing callback never stops a sign-in.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/loopback_server.hpp"
#include "ztr_vellum/token_store.hpp"

namespace ztr_vellum::wx_qr_login {

using platform::Json;

// Root address of the maker's open API (ends with a slash).
inline constexpr const char* ZANTARO_SERVER_ROOT = "https://open.zantaro.com/server-ver2.0/open-1.0/";
// The maker's WeChat open-platform application id.
inline constexpr const char* DEFAULT_WX_APPID = "wx5c1e8a3f7d2b9046";
// The maker's bridge page, which WeChat loads with the code and which hands it to our page.
inline constexpr const char* DEFAULT_REDIRECT_URI = "https://www.zantaro.com/bridge/wx-code/";
inline constexpr const char* DEFAULT_WX_STATE = "wx-code-login";
inline constexpr const char* DEFAULT_WX_NAME = "zt-open";
inline constexpr const char* DEFAULT_WX_CODE_LOGIN_API = "user/user/wx_code_login";
// Directory name of the token file under the platform's default place.
inline constexpr const char* DEFAULT_WX_APPNAME = "Zantaro-app-token";
// WeChat's open-platform web host, which serves the QR-connect page.
inline constexpr const char* WX_OPEN_HOST = "open.weixin.qq.com";
// Product name in the User-Agent of the code exchange and the Server header of the loopback
// server.
inline constexpr const char* WX_LOGIN_PRODUCT = "WxLocalHttpLogin/1.0";

// The settings of a sign-in. A session keeps the record it was given by reference, so later
// changes reach it at their next use (except the four token-store settings, fixed when the
// session is made).
struct WxLoginConfig {
  std::string appid = DEFAULT_WX_APPID;
  std::string redirect_uri = DEFAULT_REDIRECT_URI;
  std::string state = DEFAULT_WX_STATE;  // the OAuth state that must come back with the code
  std::string wx_name = DEFAULT_WX_NAME;  // form field "name" of the code exchange
  std::string server_root = ZANTARO_SERVER_ROOT;
  // A path under server_root, or an absolute "http://" / "https://" address.
  std::string wx_code_login_api = DEFAULT_WX_CODE_LOGIN_API;
  // Listening address; only loopback addresses ("127.x.y.z", "localhost", "::1") are accepted.
  std::string host = "127.0.0.1";
  std::int64_t port = 0;  // 0: the system chooses; outside 0..65535 is a caller error
  bool open_browser = true;
  bool verify_tls = true;  // https exchange addresses: verify certificate and host name
  std::string appname = DEFAULT_WX_APPNAME;
  std::optional<std::string> token_dir;  // non-empty: replaces the platform's default place
  std::string token_filename = DEFAULT_TOKEN_FILENAME;
  std::string token_key = DEFAULT_TOKEN_KEY;
  bool save_token = true;
  double done_page_wait_seconds = 5.0;       // how long to let the browser fetch the done page
  double done_page_keepalive_seconds = 1.0;  // how long to stay up once it was served
  std::string done_url;                      // "" for the built-in done page
};

// One setting given by name, for callers that pick settings at run time.
using ConfigValue = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;
struct ConfigOption {
  std::string name;  // one of the field names of WxLoginConfig
  ConfigValue value;
};

// Writes one named setting into `config`. An unknown name throws TypeError
// "未知配置项: <name>"; a value of a kind the field cannot hold throws TypeError. Text fields take
// text (token_dir also null); port takes an integer; the two time spans take any number; the
// true/false fields take a bool or an integer (by its truth).
void apply_config_option(WxLoginConfig& config, const ConfigOption& option);

// The outcome of a sign-in, or of one of its steps.
struct WxLoginResult {
  bool ok = false;
  std::string error;       // "" on success
  std::string code;        // the WeChat authorisation code
  std::string state;       // the state that came back with the code (set by the wait only)
  Json tokenid = 0;        // as the open API returned it
  std::string token;
  Json uid = "";           // as the open API returned it
  Json data = nullptr;     // the reply's "data" object
  Json raw_response = nullptr;  // the whole reply (a JSON text reply or non-JSON text: a string)
  std::string token_file;  // the token file written; "" when nothing was saved

  // The ten fields as a JSON object, in this order. With `mask_token` the "token" field is
  // masked (8 characters or fewer: "***"; longer: first 4, "***", last 4); no other field is.
  Json to_dict(bool mask_token = true) const;
};

// The masked form of a token ("" stays "").
std::string mask_token_text(const std::string& token);

// Process-wide callbacks; an empty function empties the slot.
void set_login_done_callback(std::function<void()> callback);
void set_login_page_callback(std::function<void(const std::string& url)> callback);
void set_login_token_callback(std::function<void()> callback);

// One QR-code sign-in session. Used by one thread at a time; login may run any number of times,
// one after the other.
class WxLocalHttpLogin {
 public:
  // A null config gets a fresh record with all defaults; a given one is shared with the caller,
  // never copied. The options are applied in order (apply_config_option); a failing one leaves
  // the earlier ones written.
  explicit WxLocalHttpLogin(std::shared_ptr<WxLoginConfig> config = nullptr,
                            const std::vector<ConfigOption>& options = {});

  WxLoginConfig& config() noexcept { return *config_; }
  const std::shared_ptr<WxLoginConfig>& shared_config() const noexcept { return config_; }
  const TokenStore& token_store() const noexcept { return token_store_; }

  // Waits for the code (at least 1 second, `timeout` seconds in all); with `login_mode` "code"
  // returns it, with any other mode exchanges it for the token.
  WxLoginResult login(std::string_view login_mode = "uid", std::int64_t timeout = 180);

  // Exchanges a code at the open API and saves the token when configured so. Throws only for a
  // reply whose "errcode" cannot be read as an integer (TypeError or InvalidValueError).
  WxLoginResult wx_code_login(const std::string& code);

  // The saved token entry (an object), or null.
  Json load_saved_token() const;
  // Removes the saved token entry; a failure to write the file throws.
  void clear_saved_token() const;

  // The waiting half: serves the sign-in page on the loopback server until a code with the
  // expected state arrives or the time-out passes. Throws InvalidValueError for a port outside
  // 0..65535.
  WxLoginResult _wait_for_wx_code(std::int64_t timeout);

  // The QR-connect address that the sign-in page frames.
  std::string _build_wx_login_url() const;
  // The sign-in page.
  std::string _build_login_page_html() const;

  // Posts `data` (an object; non-text values in their text form) as a form and returns the
  // parsed JSON reply, or the reply text when it is not JSON. An HTTP error status throws
  // RuntimeError "HTTP <status>: <body>"; other failures of the HTTP client reach the caller.
  static Json _http_post_form(const std::string& url, const Json& data, bool verify_tls = true);

  // The exchange address: `api` itself when it begins with "http://" or "https://", else `root`
  // without its trailing slashes, "/", and `api` without its leading slashes.
  static std::string _join_url(const std::string& root, const std::string& api);

  // Sends one health request to host:port and closes without reading; never fails.
  static void _poke_server(const std::string& host, std::int64_t port) noexcept;

 private:
  std::shared_ptr<WxLoginConfig> config_;
  TokenStore token_store_;
};

// Options of wx_local_http_login besides the application name.
struct WxLocalHttpLoginOptions {
  std::string login_mode = "uid";
  std::int64_t timeout = 180;
  std::shared_ptr<WxLoginConfig> config;  // null: a fresh record
  std::vector<ConfigOption> options;      // applied after appname, in order
};

// One sign-in with `appname` as the token directory name. An empty appname throws
// InvalidValueError "appname 为必选参数，且不能为空" before anything starts.
WxLoginResult wx_local_http_login(const std::string& appname,
                                  const WxLocalHttpLoginOptions& options = {});

namespace detail {

// The notices of the three callback kinds. The token-saved notice also tells the panel
// (host panel_instance), after the callback. Failures are swallowed.
void _notify_login_done();
void _notify_login_page_ready(const std::string& url);
void _notify_login_token_saved();

// Reads the "errcode" of an exchange reply: -1 when absent; integers as they are, true/false as
// 1/0, other numbers truncated toward zero, texts holding a decimal integer. Null, lists,
// objects and strings without an integer throw TypeError / InvalidValueError; a text quoted in
// the failure has the reply's tokens and `code` (the code it answers) masked.
std::int64_t read_errcode(const Json& reply, const std::string& code = {});

// The exchange's own failure texts, and the heads it puts before a failure's text. Masking what
// came from the open API leaves them as they are.
inline constexpr std::string_view kRequestFailedHead = "请求登录接口失败: ";
inline constexpr std::string_view kReplyNotAnObject = "登录接口返回不是 JSON 对象";
inline constexpr std::string_view kReplyWithoutData = "登录接口缺少 data 对象";
inline constexpr std::string_view kReplyWithoutToken = "登录成功响应缺少 tokenid/token";
inline constexpr std::string_view kSaveFailedHead = "token 保存失败: ";

// The secrets that the texts of a record may quote: its token and code, and every "token" member
// of its reply (in "data", "raw_response", or the body of an HTTP error in its "error").
std::vector<std::string> record_secrets(const WxLoginResult& result);
// Copy of `value` (a reply, or a part of one) with every "token" member (at any depth) masked
// whole, and its own tokens and `secrets` masked in every other text and member name by the rule
// of platform::mask_secrets (a whole value always, inside a text from 8 characters).
Json mask_nested_tokens(const Json& value, const std::vector<std::string>& secrets = {});
// A record's error text with `secrets` masked in what came from elsewhere: the exchange's own
// texts (above) stay as they are.
std::string mask_error_text(const std::string& error, const std::vector<std::string>& secrets);

// The origin of an address as a browser writes it ("https://host", ":port" only when it is
// not the scheme's default); "" when it is not an absolute http(s) address.
std::string origin_of(const std::string& url);

// A one-slot queue of results: put never waits and drops the record when the slot is full.
class OneSlotQueue {
 public:
  bool try_put(WxLoginResult result);
  std::optional<WxLoginResult> take_for(double seconds);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<WxLoginResult> slot_;
};

class Event {
 public:
  void set();
  bool is_set();
  bool wait_for(double seconds);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// What the request threads of one wait share; it outlives the wait while they run.
struct LoginWaitState {
  std::string expected_state;
  std::string done_url;
  std::string login_page_html;
  std::string own_origin;  // "http://<host>:<port>", the only Origin a callback may carry
  OneSlotQueue result_queue;
  Event done_event;
};

// The request handler of the loopback sign-in server.
class LoginHTTPRequestHandler {
 public:
  static constexpr const char* server_version = WX_LOGIN_PRODUCT;

  explicit LoginHTTPRequestHandler(std::shared_ptr<LoginWaitState> state)
      : state_(std::move(state)) {}

  // One request: do_GET, do_POST, or the 501 reply of a method without a handler.
  platform::LoopbackResponse operator()(platform::LoopbackRequest& request) const;

  // The per-request log, called with every reply's status: it writes nothing, so the server
  // keeps no access log.
  void log_message(const platform::LoopbackRequest& request, int status) const;
  platform::LoopbackResponse do_GET(const platform::LoopbackRequest& request) const;
  platform::LoopbackResponse do_POST(platform::LoopbackRequest& request) const;

  // Form or JSON body (by Content-Type) as an object; anything unreadable gives {}.
  static Json _parse_payload(const std::string& content_type, const std::string& raw);
  static platform::LoopbackResponse _send_json(int status, const Json& data);
  static platform::LoopbackResponse _send_text(int status, const std::string& text,
                                               const std::string& content_type);
  static platform::LoopbackResponse _send_redirect(const std::string& url);
  static const std::string& _done_html();

  // The largest callback body read.
  static constexpr std::int64_t max_callback_body = 64 * 1024;

 private:
  std::shared_ptr<LoginWaitState> state_;
};

// The loopback sign-in server of one wait. Its listening socket is marked address-reusable
// before it binds (exclusive use on Windows), and every request is handled on a daemon thread
// of its own: a detached thread that nothing waits for when the server closes. At most
// `max_connections` requests are handled at once, and a request's head and body must arrive
// within `request_deadline_seconds` of its connection, so that idle or dripping clients cannot
// pile up threads; a connection still sending its head holds none.
class ReusableThreadingHTTPServer {
 public:
  static constexpr bool allow_reuse_address = true;
  static constexpr bool daemon_threads = true;

  struct Limits {
    double request_deadline_seconds = 10.0;
    int max_connections = 32;
  };

  // Binds and listens on host:port; nothing is accepted before serve(). Throws
  // platform::LoopbackBindError when the system refuses (or the host is not a loopback one).
  ReusableThreadingHTTPServer(const std::string& host, int port, LoginHTTPRequestHandler handler,
                              Limits limits);
  ReusableThreadingHTTPServer(const std::string& host, int port, LoginHTTPRequestHandler handler)
      : ReusableThreadingHTTPServer(host, port, std::move(handler), Limits{}) {}

  int port() const noexcept { return server_.port(); }

  // Starts the serving loop on the daemon thread "WxLocalHttpLoginServer": it takes one
  // connection after another until the stop is requested, and hands each request to a thread
  // of its own.
  void serve() { server_.start(); }
  // Sets the loop's stop mark; the loop ends at its next connection (the wake-up request).
  void request_stop() noexcept { server_.request_stop(); }
  // Waits for the serving loop at most `join_timeout_seconds`, then closes the listening socket.
  void stop(double join_timeout_seconds) { server_.stop(join_timeout_seconds); }

  // A request's failure that its handler did not catch: nothing for a client that went away,
  // else the standard report on standard error (the client's address and the error; never the
  // request body, which carries the code). The request ends there; the server goes on.
  static void handle_error(const platform::LoopbackRequest& request, std::exception_ptr error);

 private:
  platform::LoopbackServer server_;
};

// A peer that went away: broken pipe, connection aborted or reset, and the Windows errors
// 10053, 10054 and 10038.
bool is_client_disconnect_error(const std::exception& error) noexcept;

}  // namespace detail

}  // namespace ztr_vellum::wx_qr_login
