// The waiting half of the sign-in: the loopback server, its endpoints and the wait for the code.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/browser.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "ztr_vellum/wx_qr_login.hpp"

namespace ztr_vellum::wx_qr_login {

using platform::InvalidValueError;
using platform::LoopbackRequest;
using platform::LoopbackResponse;

namespace {

using Clock = std::chrono::steady_clock;

// Seconds as a duration for waits: NaN and negatives are 0, huge values about a century.
Clock::duration wait_span(double seconds) {
  if (!(seconds > 0)) return Clock::duration::zero();
  constexpr double kMax = 3.0e9;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kMax)));
}

// "host:port" for an address, IPv6 literals in brackets.
std::string authority(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The path of a request target: absolute-form targets are cut to their path; "?" and "#" end it.
std::string request_path(const LoopbackRequest& request) {
  platform::UrlParts parts;
  if (request.target.find("://") != std::string::npos &&
      platform::parse_url(request.target, parts)) {
    return parts.path.empty() ? "/" : parts.path;
  }
  return request.path;
}

// The text form of a payload member, "" when absent, surrounding white space removed.
std::string member_text(const Json& payload, const char* name) {
  if (!payload.is_object() || !payload.contains(name)) return "";
  return platform::trim(platform::text_form(payload[name]));
}

// Content-Length as a decimal integer: absent or empty is 0; anything else that is not an
// integer is an error of the request, which the server reports without replying.
std::int64_t content_length(const LoopbackRequest& request) {
  const std::string text = platform::trim(request.header("Content-Length"));
  if (text.empty()) return 0;
  std::size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  if (i >= text.size()) throw InvalidValueError("invalid Content-Length header");
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') throw InvalidValueError("invalid Content-Length header");
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
      value = std::numeric_limits<std::int64_t>::max();
      break;
    }
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

}  // namespace

namespace detail {

// ---- queue and event --------------------------------------------------------------------------

bool OneSlotQueue::try_put(WxLoginResult result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot_) return false;
    slot_ = std::move(result);
  }
  changed_.notify_all();
  return true;
}

std::optional<WxLoginResult> OneSlotQueue::take_for(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, wait_span(seconds), [&] { return slot_.has_value(); });
  std::optional<WxLoginResult> out;
  out.swap(slot_);
  return out;
}

void Event::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool Event::is_set() {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool Event::wait_for(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, wait_span(seconds), [&] { return set_; });
}

// ---- the handler ------------------------------------------------------------------------------

bool is_client_disconnect_error(const std::exception& error) noexcept {
  if (const auto* io = dynamic_cast<const platform::LoopbackIoError*>(&error)) {
    return io->client_disconnected();
  }
  if (const auto* sys = dynamic_cast<const std::system_error*>(&error)) {
    const int number = sys->code().value();
    const auto& category = sys->code().category();
    if (category == std::generic_category() || category == std::system_category()) {
      return platform::is_client_disconnect_error_number(number) || number == 10053 ||
             number == 10054 || number == 10038;
    }
  }
  return false;
}

LoopbackResponse LoginHTTPRequestHandler::_send_text(int status, const std::string& text,
                                                     const std::string& content_type) {
  LoopbackResponse r;
  r.status = status;
  r.headers = {{"Content-Type", content_type},
               {"Content-Length", std::to_string(text.size())},
               {"Cache-Control", "no-store"}};
  r.body = text;
  return r;
}

LoopbackResponse LoginHTTPRequestHandler::_send_json(int status, const Json& data) {
  return _send_text(status, platform::dump_one_line(data), "application/json; charset=utf-8");
}

LoopbackResponse LoginHTTPRequestHandler::_send_redirect(const std::string& url) {
  LoopbackResponse r;
  r.status = 302;
  r.headers = {{"Location", url}, {"Content-Length", "0"}, {"Cache-Control", "no-store"}};
  return r;
}

Json LoginHTTPRequestHandler::_parse_payload(const std::string& content_type,
                                             const std::string& raw) {
  if (content_type.find("application/json") != std::string::npos) {
    try {
      Json parsed = platform::parse_json(raw);
      if (parsed.is_object()) return parsed;
    } catch (const std::exception&) {
    }
    return Json::object();
  }
  Json payload = Json::object();
  std::string_view rest(raw);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string name = platform::utf8_replacing_invalid(
        platform::percent_decode(piece.substr(0, eq), true));
    const std::string value = eq == std::string_view::npos
                                  ? std::string()
                                  : platform::utf8_replacing_invalid(
                                        platform::percent_decode(piece.substr(eq + 1), true));
    payload[name] = value;  // a repeated name keeps its last value
  }
  return payload;
}

LoopbackResponse LoginHTTPRequestHandler::operator()(LoopbackRequest& request) const {
  if (request.method != "GET" && request.method != "POST") {
    log_message(request, 501);
    throw platform::LoopbackHttpError(501, "Unsupported method");
  }
  LoopbackResponse response = request.method == "GET" ? do_GET(request) : do_POST(request);
  log_message(request, response.status);
  return response;
}

void LoginHTTPRequestHandler::log_message(const LoopbackRequest&, int) const {}

LoopbackResponse LoginHTTPRequestHandler::do_GET(const LoopbackRequest& request) const {
  const std::string path = request_path(request);
  if (path == "/" || path == "/index.html") {
    return _send_text(200, state_->login_page_html, "text/html; charset=utf-8");
  }
  if (path == "/health") return _send_json(200, Json{{"ok", true}});
  if (path == "/done") {
    const std::string done_url = platform::trim(state_->done_url);
    LoopbackResponse reply =
        platform::starts_with_icase(done_url, "https://") || platform::starts_with_icase(done_url, "http://")
            ? _send_redirect(done_url)
            : _send_text(200, _done_html(), "text/html; charset=utf-8");
    std::shared_ptr<LoginWaitState> state = state_;
    reply.after_reply = [state] {
      state->done_event.set();
      _notify_login_done();
    };
    return reply;
  }
  return _send_text(404, "Not Found", "text/plain; charset=utf-8");
}

LoopbackResponse LoginHTTPRequestHandler::do_POST(LoopbackRequest& request) const {
  if (request_path(request) != "/wx-code-callback") {
    return _send_text(404, "Not Found", "text/plain; charset=utf-8");
  }
  // A browser page of another origin (any site the user has open, or a rebound host name) may
  // not hand us a code: it would sign the user in to someone else's account.
  // Both sides as a browser serialises an origin: the page's host spelt as it was configured
  // ("0:0:0:0:0:0:0:1") reaches us in its canonical form ("[::1]").
  if (request.has_header("Origin") &&
      (state_->own_origin.empty() ||
       platform::web_origin(platform::trim(request.header("Origin"))) != state_->own_origin)) {
    return _send_json(403, Json{{"ok", false}, {"error", "来源不匹配"}});
  }
  const std::int64_t length = content_length(request);
  if (length < 0) throw platform::LoopbackHttpError(400, "negative Content-Length");
  if (length > max_callback_body) throw platform::LoopbackHttpError(413, "body too large");
  const std::string raw = platform::utf8_replacing_invalid(
      length == 0 ? std::string() : request.read_body(static_cast<std::size_t>(length)));
  const Json payload = _parse_payload(request.header("Content-Type"), raw);
  const std::string code = member_text(payload, "code");
  const std::string state = member_text(payload, "state");
  if (state != state_->expected_state) {
    return _send_json(400, Json{{"ok", false}, {"error", "state 不匹配"}});
  }
  if (code.empty()) return _send_json(400, Json{{"ok", false}, {"error", "缺少 code"}});
  WxLoginResult result;
  result.ok = true;
  result.code = code;
  result.state = state;
  state_->result_queue.try_put(std::move(result));  // a second code is dropped
  return _send_json(200, Json{{"ok", true}});
}

// ---- the server -------------------------------------------------------------------------------

namespace {

platform::LoopbackServerOptions server_options(const std::string& host, int port,
                                               const ReusableThreadingHTTPServer::Limits& limits) {
  platform::LoopbackServerOptions options;
  options.host = host;
  options.port = port;
  options.thread_name = "WxLocalHttpLoginServer";
  options.server_header = LoginHTTPRequestHandler::server_version;
  options.date_header = true;
  options.io_timeout_seconds = 10.0;
  options.request_deadline_seconds = limits.request_deadline_seconds;
  options.max_connections = limits.max_connections;
  options.max_body_bytes = static_cast<std::size_t>(LoginHTTPRequestHandler::max_callback_body);
  options.error_hook = &ReusableThreadingHTTPServer::handle_error;
  // The serving loop starts with serve(): the wait announces its page first, and request threads
  // read the wait's state without a lock.
  options.start_accepting = false;
  return options;
}

}  // namespace

ReusableThreadingHTTPServer::ReusableThreadingHTTPServer(const std::string& host, int port,
                                                         LoginHTTPRequestHandler handler,
                                                         Limits limits)
    : server_(server_options(host, port, limits), std::move(handler)) {}

void ReusableThreadingHTTPServer::handle_error(const LoopbackRequest& request,
                                               std::exception_ptr error) {
  std::string text = "unknown error";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (is_client_disconnect_error(e)) return;
    text = e.what();
  } catch (...) {
  }
  // Never the request body: it carries the authorisation code.
  std::fprintf(stderr,
               "----------------------------------------\n"
               "Exception occurred during processing of request from ('%s', %d)\n%s\n"
               "----------------------------------------\n",
               request.peer_address.c_str(), request.peer_port, text.c_str());
  std::fflush(stderr);
}

}  // namespace detail

// ---- the wait ---------------------------------------------------------------------------------

void WxLocalHttpLogin::_poke_server(const std::string& host, std::int64_t port) noexcept {
  if (port <= 0 || port > 65535) return;
  static constexpr std::string_view kWakeUp =
      "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  platform::tcp_send_and_close(host, static_cast<int>(port), kWakeUp, 0.2);
}

WxLoginResult WxLocalHttpLogin::_wait_for_wx_code(std::int64_t timeout) {
  // 1. The wait's own copy of what the request threads read; they may outlive the wait.
  const WxLoginConfig cfg = *config_;
  if (cfg.port < 0 || cfg.port > 65535) {
    throw InvalidValueError("port must be 0-65535: " + std::to_string(cfg.port));
  }
  auto state = std::make_shared<detail::LoginWaitState>();
  state->expected_state = cfg.state;
  state->done_url = cfg.done_url;
  state->login_page_html = _build_login_page_html();

  // 2. Bind and listen.
  std::unique_ptr<detail::ReusableThreadingHTTPServer> server;
  try {
    server = std::make_unique<detail::ReusableThreadingHTTPServer>(
        cfg.host, static_cast<int>(cfg.port), detail::LoginHTTPRequestHandler(state));
  } catch (const platform::LoopbackBindError& e) {
    WxLoginResult failed;
    failed.ok = false;
    failed.error = std::string("启动本地 HTTP 服务失败: ") + e.what();
    return failed;
  }

  // 3. The page's address uses the configured host, as the browser will see it.
  const int local_port = server->port();
  const std::string local_url = "http://" + authority(cfg.host, local_port) + "/";
  state->own_origin = platform::web_origin(local_url);

  // 11. Every way out passes through the shutdown.
  struct Shutdown {
    detail::ReusableThreadingHTTPServer& server;
    const std::string& host;
    int port;
    ~Shutdown() {
      server.request_stop();
      _poke_server(host, port);
      server.stop(1.0);
    }
  } shutdown{*server, cfg.host, local_port};

  // 4. The listening socket queues early clients until the serving thread takes them.
  detail::_notify_login_page_ready(local_url);

  // 6.
  server->serve();

  // 8.
  if (cfg.open_browser) platform::open_browser(local_url);

  // 9, 10.
  const auto deadline = Clock::now() + wait_span(std::max<double>(1.0, static_cast<double>(timeout)));
  while (Clock::now() < deadline) {
    const double left =
        std::chrono::duration<double>(deadline - Clock::now()).count();
    std::optional<WxLoginResult> code_result = state->result_queue.take_for(std::min(0.2, left));
    if (!code_result) continue;
    state->done_event.wait_for(cfg.done_page_wait_seconds);
    if (state->done_event.is_set()) {
      std::this_thread::sleep_for(wait_span(cfg.done_page_keepalive_seconds));
    }
    return std::move(*code_result);
  }
  WxLoginResult timed_out;
  timed_out.ok = false;
  timed_out.error = "等待微信扫码登录超时: " + std::to_string(timeout) + " 秒";
  return timed_out;
}

}  // namespace ztr_vellum::wx_qr_login
