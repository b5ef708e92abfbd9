#include "platform/loopback_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/http.hpp"
#include "platform/loopback_server_os.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::platform {

namespace {

using namespace detail::net;

// Milliseconds for a time-out; 0 for "no limit".
long long timeout_ms(double seconds) {
  if (std::isnan(seconds) || seconds <= 0.001) return 1;
  if (std::isinf(seconds) || seconds > 1e9) return 0;
  return static_cast<long long>(std::ceil(seconds * 1000.0));
}

std::string trim_ows(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return std::string(text.substr(begin, end - begin));
}

bool has_control(std::string_view text, bool allow_tab) {
  for (unsigned char c : text) {
    if (c == 0x7f || (c < 0x20 && !(allow_tab && c == '\t'))) return true;
  }
  return false;
}

// The socket address of a loopback host, or a LoopbackBindError.
struct BindAddress {
  sockaddr_storage storage{};
  sock_len length = 0;
  int family = AF_INET;
};

BindAddress loopback_address(const std::string& host, int port) {
  BindAddress out;
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  in_addr v4{};
  in6_addr v6{};
  if (ascii_iequal(name, "localhost")) name = "127.0.0.1";
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v4);
    if (bytes[0] != 127) throw LoopbackBindError("not a loopback address: " + host);
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<unsigned short>(port));
    sin->sin_addr = v4;
    out.length = sizeof(sockaddr_in);
    out.family = AF_INET;
    return out;
  }
  if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) throw LoopbackBindError("not a loopback address: " + host);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<unsigned short>(port));
    sin6->sin6_addr = v6;
    out.length = sizeof(sockaddr_in6);
    out.family = AF_INET6;
    return out;
  }
  throw LoopbackBindError("not a loopback address: " + host);
}

void peer_of(const sockaddr_storage& addr, std::string& host, int& port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    port = ntohs(sin->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    port = ntohs(sin6->sin6_port);
  }
  host = text;
}

void default_error_report(const LoopbackRequest& request, std::exception_ptr error) {
  std::string text = "unknown error";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "Error while serving a request from %s:%d: %s\n",
               request.peer_address.c_str(), request.peer_port, text.c_str());
  std::fflush(stderr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool LoopbackIoError::client_disconnected() const noexcept {
  return !timed_out_ && is_client_disconnect_error_number(os_error_);
}

std::string http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string imf_fixdate(long long epoch_seconds) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds t{seconds{epoch_seconds}};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const weekday wd{day};
  const hh_mm_ss<seconds> hms{t - day};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return out;
}

LoopbackResponse LoopbackResponse::error_reply(int status) {
  LoopbackResponse r;
  r.status = status;
  r.body = std::to_string(status) + " " + http_reason_phrase(status) + "\n";
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"Content-Length", std::to_string(r.body.size())},
               {"Connection", "close"}};
  return r;
}

// ---------------------------------------------------------------------------------------------

struct LoopbackServer::State {
  LoopbackServerOptions options;
  Handler handler;
  socket_t listener = kInvalidSocket;
  BindAddress bound;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  bool stop_requested = false;
  bool started = false;  // the accept thread was started
  std::thread accept_thread;
};

namespace detail {

// One accepted connection, owned by its request thread.
class LoopbackConnection {
 public:
  LoopbackConnection(std::shared_ptr<LoopbackServer::State> state, socket_t socket)
      : state_(std::move(state)), socket_(socket) {}
  ~LoopbackConnection() {
    if (socket_ != kInvalidSocket) close_socket(socket_);
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  void serve(const std::string& peer_host, int peer_port);

  // Reads what is there (at least one byte), "" at the end of the stream; throws on failure.
  std::string receive_some(std::size_t max) {
    std::string chunk(std::min<std::size_t>(max, 16 * 1024), '\0');
    while (true) {
      const long long n = receive_bytes(socket_, chunk.data(), chunk.size());
      if (n >= 0) {
        chunk.resize(static_cast<std::size_t>(n));
        return chunk;
      }
      const int e = last_socket_error();
      if (is_interrupted(e)) continue;
      if (is_timeout_error(e)) throw LoopbackIoError("timed out reading the request", 0, true);
      throw LoopbackIoError(socket_error_text(e), e);
    }
  }

  void send_all(std::string_view data) {
    while (!data.empty()) {
      const std::size_t piece = std::min<std::size_t>(data.size(), 1 << 20);
      const long long n = send_bytes(socket_, data.data(), piece);
      if (n < 0) {
        const int e = last_socket_error();
        if (is_interrupted(e)) continue;
        if (is_timeout_error(e)) throw LoopbackIoError("timed out writing the reply", 0, true);
        throw LoopbackIoError(socket_error_text(e), e);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Bytes of the body, first from what came with the head.
  std::string take(std::size_t count, bool exact) {
    std::string out;
    const std::size_t from_pending = std::min(count, pending_.size());
    out.append(pending_, 0, from_pending);
    pending_.erase(0, from_pending);
    while (out.size() < count) {
      std::string chunk = receive_some(count - out.size());
      if (chunk.empty()) {
        if (exact) throw LoopbackHttpError(400, "request body cut short");
        break;
      }
      out += chunk;
    }
    return out;
  }

  std::size_t max_body() const { return state_->options.max_body_bytes; }

 private:
  enum class HeadResult { ok, closed, too_large };
  HeadResult read_head(std::string& head);
  bool parse_head(const std::string& head, LoopbackRequest& request);
  std::string render(const LoopbackResponse& response) const;
  void reply(LoopbackRequest& request, const LoopbackResponse& response);
  void report(const LoopbackRequest& request, std::exception_ptr error) {
    try {
      if (state_->options.error_hook) {
        state_->options.error_hook(request, error);
      } else {
        default_error_report(request, error);
      }
    } catch (...) {
      // A failing hook must not end the request thread with an exception.
    }
  }
  void finish();

  std::shared_ptr<LoopbackServer::State> state_;
  socket_t socket_;
  std::string pending_;
};

LoopbackConnection::HeadResult LoopbackConnection::read_head(std::string& head) {
  const std::size_t limit = state_->options.max_header_bytes;
  std::string buffer;
  while (true) {
    // Blank lines before the request line are skipped.
    std::size_t start = 0;
    while (start < buffer.size() && (buffer[start] == '\r' || buffer[start] == '\n')) ++start;
    if (start > 0) buffer.erase(0, start);
    std::size_t end = buffer.find("\r\n\r\n");
    std::size_t skip = 4;
    const std::size_t lf = buffer.find("\n\n");
    if (lf != std::string::npos && (end == std::string::npos || lf < end)) {
      end = lf;
      skip = 2;
    }
    if (end != std::string::npos) {
      if (end > limit) return HeadResult::too_large;
      head = buffer.substr(0, end);
      pending_ = buffer.substr(end + skip);
      return HeadResult::ok;
    }
    if (buffer.size() > limit) return HeadResult::too_large;
    std::string chunk;
    try {
      chunk = receive_some(16 * 1024);
    } catch (const LoopbackIoError&) {
      return HeadResult::closed;  // a silent or broken client gets no reply
    }
    if (chunk.empty()) {
      if (buffer.empty()) return HeadResult::closed;
      head.clear();  // an incomplete head: answered as malformed
      return HeadResult::ok;
    }
    buffer += chunk;
  }
}

bool LoopbackConnection::parse_head(const std::string& head, LoopbackRequest& request) {
  if (head.empty()) return false;
  std::vector<std::string_view> lines;
  std::string_view rest(head);
  while (true) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Request line: method SP target SP version.
  const std::string_view first = lines[0];
  const std::size_t sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const std::size_t sp2 = first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view method = first.substr(0, sp1);
  const std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = first.substr(sp2 + 1);
  if (!detail::is_token(method) || target.empty() || has_control(target, false)) return false;
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' ||
      version[7] > '9') {
    return false;
  }
  request.method = std::string(method);
  request.target = std::string(target);
  request.version = std::string(version);
  const std::size_t cut = target.find_first_of("?#");
  request.path = std::string(target.substr(0, cut));
  if (cut != std::string_view::npos && target[cut] == '?') {
    const std::size_t hash = target.find('#', cut);
    request.query = std::string(target.substr(cut + 1, hash == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : hash - cut - 1));
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line.substr(0, colon);
    if (!detail::is_token(name)) return false;  // also refuses folded lines and blanks before ':'
    const std::string value = trim_ows(line.substr(colon + 1));
    if (has_control(value, true)) return false;
    request.headers.emplace_back(std::string(name), value);
  }
  return true;
}

std::string LoopbackConnection::render(const LoopbackResponse& response) const {
  if (response.status < 100 || response.status > 999) {
    throw InvalidValueError("invalid reply status " + std::to_string(response.status));
  }
  const std::string reason =
      response.reason.empty() ? http_reason_phrase(response.status) : response.reason;
  if (has_control(reason, true)) throw InvalidValueError("invalid reply reason phrase");
  std::string out = "HTTP/1.0 " + std::to_string(response.status) + " " + reason + "\r\n";
  const auto& options = state_->options;
  if (!options.server_header.empty()) out += "Server: " + options.server_header + "\r\n";
  if (options.date_header) {
    out += "Date: " + imf_fixdate(static_cast<long long>(std::time(nullptr))) + "\r\n";
  }
  for (const auto& [name, value] : response.headers) {
    // A line break in a value would let text from elsewhere (a configured address, say) add
    // headers or a body of its own.
    if (!detail::is_token(name) || has_control(value, true)) {
      throw InvalidValueError("invalid reply header " + name);
    }
    out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  out += response.body;
  return out;
}

void LoopbackConnection::reply(LoopbackRequest& request, const LoopbackResponse& response) {
  std::string bytes;
  try {
    bytes = render(response);
  } catch (...) {
    report(request, std::current_exception());
    return;
  }
  bool delivered_or_gone = true;
  try {
    send_all(bytes);
  } catch (const LoopbackIoError& e) {
    if (!e.client_disconnected()) {
      delivered_or_gone = false;
      report(request, std::current_exception());
    }
  }
  if (delivered_or_gone && response.after_reply) {
    try {
      response.after_reply();
    } catch (...) {
      report(request, std::current_exception());
    }
  }
}

void LoopbackConnection::finish() {
  // Half-close and drain what the client still sends: closing with unread input makes the
  // system reset the connection, which can destroy the reply before the client has read it.
  shutdown_send(socket_);
  set_socket_timeout(socket_, true, 200);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::size_t drained = 0;
  try {
    while (drained < 256 * 1024 && std::chrono::steady_clock::now() < deadline) {
      const std::string chunk = receive_some(16 * 1024);
      if (chunk.empty()) break;
      drained += chunk.size();
    }
  } catch (const LoopbackIoError&) {
  }
}

void LoopbackConnection::serve(const std::string& peer_host, int peer_port) {
  const long long io_ms = timeout_ms(state_->options.io_timeout_seconds);
  set_socket_timeout(socket_, true, io_ms);
  set_socket_timeout(socket_, false, io_ms);
  no_sigpipe(socket_);

  LoopbackRequest request;
  request.peer_address = peer_host;
  request.peer_port = peer_port;
  request.connection_ = this;

  std::string head;
  switch (read_head(head)) {
    case HeadResult::closed:
      return;
    case HeadResult::too_large:
      reply(request, LoopbackResponse::error_reply(431));
      finish();
      return;
    case HeadResult::ok:
      break;
  }
  if (!parse_head(head, request)) {
    reply(request, LoopbackResponse::error_reply(400));
    finish();
    return;
  }

  LoopbackResponse response;
  try {
    response = state_->handler(request);
  } catch (const LoopbackHttpError& e) {
    reply(request, LoopbackResponse::error_reply(e.status()));
    finish();
    return;
  } catch (const LoopbackIoError& e) {
    if (!e.client_disconnected()) report(request, std::current_exception());
    return;
  } catch (...) {
    report(request, std::current_exception());
    return;
  }
  reply(request, response);
  finish();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

std::string LoopbackRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return "";
}

bool LoopbackRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return ascii_iequal(h.first, name); });
}

void LoopbackRequest::set_body(std::string body) {
  body_ = std::move(body);
  body_read_ = true;
}

const std::string& LoopbackRequest::body() {
  if (body_read_) return body_;
  body_read_ = true;
  std::string length_text;
  bool seen = false;
  for (const auto& [key, value] : headers) {
    if (!ascii_iequal(key, "Content-Length")) continue;
    if (seen && value != length_text) throw LoopbackHttpError(400, "conflicting Content-Length");
    length_text = value;
    seen = true;
  }
  if (length_text.empty() || connection_ == nullptr) return body_;
  if (!std::all_of(length_text.begin(), length_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    throw LoopbackHttpError(400, "invalid Content-Length");
  }
  const std::size_t max = connection_->max_body();
  std::size_t length = 0;
  for (char c : length_text) {
    const auto digit = static_cast<std::size_t>(c - '0');
    if (length > (max - digit) / 10) throw LoopbackHttpError(413, "request body too large");
    length = length * 10 + digit;
  }
  body_ = connection_->take(length, true);
  return body_;
}

std::string LoopbackRequest::read_body(std::size_t count) {
  if (connection_ == nullptr) {
    std::string out = body_.substr(0, count);
    body_.erase(0, out.size());
    return out;
  }
  return connection_->take(count, false);
}

// ---------------------------------------------------------------------------------------------

LoopbackServer::LoopbackServer(LoopbackServerOptions options, Handler handler)
    : state_(std::make_shared<State>()) {
  if (options.port < 0 || options.port > 65535) {
    throw InvalidValueError("port must be between 0 and 65535: " + std::to_string(options.port));
  }
  if (!handler) throw InvalidValueError("a loopback server needs a handler");
  ensure_sockets();
  state_->bound = loopback_address(options.host, options.port);
  state_->options = std::move(options);
  state_->handler = std::move(handler);

  socket_t s = ::socket(state_->bound.family, SOCK_STREAM, IPPROTO_TCP);
  if (s == kInvalidSocket) throw LoopbackBindError(socket_error_text(last_socket_error()));
  auto fail = [&](int e) {
    close_socket(s);
    throw LoopbackBindError(socket_error_text(e));
  };
  if (const int e = allow_address_reuse(s); e != 0) fail(e);
  no_inherit(s);
  int one = 1;
  if (state_->bound.family == AF_INET6) {
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
  }
  no_sigpipe(s);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&state_->bound.storage), state_->bound.length) !=
      0) {
    fail(last_socket_error());
  }
  if (::listen(s, std::max(1, state_->options.backlog)) != 0) fail(last_socket_error());
  sockaddr_storage actual{};
  sock_len actual_len = sizeof actual;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&actual), &actual_len) != 0) {
    fail(last_socket_error());
  }
  std::string ignored;
  peer_of(actual, ignored, state_->port);
  state_->listener = s;
  if (state_->options.start_accepting) start();
}

void LoopbackServer::start() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (state_->started || state_->stop_requested) return;
  std::shared_ptr<State> state = state_;
  try {
    state_->accept_thread = std::thread([state] {
      name_this_thread(state->options.thread_name);
      while (!state->stopping.load()) {
        sockaddr_storage peer{};
        sock_len peer_len = sizeof peer;
        socket_t c = ::accept(state->listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (c == kInvalidSocket) {
          if (state->stopping.load()) break;
          const AcceptFailure failure = classify_accept_failure(last_socket_error());
          if (failure == AcceptFailure::stop) break;
          if (failure == AcceptFailure::back_off) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          continue;
        }
        no_inherit(c);  // a browser started later must not hold it open
        // Every accepted connection is served, the wake-up connection of stop() included
        // (it sends nothing and is closed without a reply).
        std::string peer_host;
        int peer_port = 0;
        peer_of(peer, peer_host, peer_port);
        try {
          std::thread([state, c, peer_host, peer_port] {
            detail::LoopbackConnection connection(state, c);
            try {
              connection.serve(peer_host, peer_port);
            } catch (...) {
              // serve() reports its own failures; nothing may escape a detached thread.
            }
          }).detach();
        } catch (const std::system_error&) {
          close_socket(c);  // no thread could be started: drop the connection
        }
      }
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        close_socket(state->listener);
        state->listener = kInvalidSocket;
        state->finished = true;
      }
      state->finished_cv.notify_all();
    });
    state_->started = true;
  } catch (const std::system_error& e) {
    close_socket(state_->listener);
    state_->listener = kInvalidSocket;
    state_->finished = true;
    throw LoopbackBindError(std::string("cannot start the server thread: ") + e.what());
  }
}

LoopbackServer::~LoopbackServer() { stop(1.0); }

int LoopbackServer::port() const noexcept { return state_->port; }

const std::string& LoopbackServer::host() const noexcept { return state_->options.host; }

std::string LoopbackServer::url() const {
  const std::string& h = state_->options.host;
  const bool v6 = h.find(':') != std::string::npos && h.front() != '[';
  return "http://" + (v6 ? "[" + h + "]" : h) + ":" + std::to_string(state_->port) + "/";
}

void LoopbackServer::request_stop() noexcept { state_->stopping.store(true); }

void LoopbackServer::stop(double join_timeout_seconds) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stop_requested) return;
    state_->stop_requested = true;
    if (!state_->started) {
      // Never accepted anything: nothing to wake or wait for.
      state_->stopping.store(true);
      if (state_->listener != kInvalidSocket) close_socket(state_->listener);
      state_->listener = kInvalidSocket;
      state_->finished = true;
      return;
    }
  }
  state_->stopping.store(true);
  bool finished;
  {
    // Linux wakes a blocked accept() on shutdown(); elsewhere the wake-up connection does it.
    // The lock keeps the accept thread from closing the socket (and the number being reused)
    // in between.
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->listener != kInvalidSocket) shutdown_both(state_->listener);
    finished = state_->finished;
  }
  if (!finished) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (state_->bound.family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&state_->bound.storage)->sin6_addr,
                  text, sizeof text);
    } else {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&state_->bound.storage)->sin_addr,
                  text, sizeof text);
    }
    tcp_send_and_close(text, state_->port, "", 0.2);
  }
  std::unique_lock<std::mutex> lock(state_->mutex);
  bool ended;
  if (std::isnan(join_timeout_seconds) || join_timeout_seconds <= 0) {
    ended = state_->finished;
  } else if (std::isinf(join_timeout_seconds) || join_timeout_seconds > 1e9) {
    state_->finished_cv.wait(lock, [&] { return state_->finished; });
    ended = true;
  } else {
    ended = state_->finished_cv.wait_for(
        lock, std::chrono::duration<double>(join_timeout_seconds), [&] { return state_->finished; });
  }
  lock.unlock();
  if (state_->accept_thread.joinable()) {
    if (ended) {
      state_->accept_thread.join();
    } else {
      state_->accept_thread.detach();  // it closes the listening socket when it ends
    }
  }
}

bool tcp_send_and_close(const std::string& host, int port, std::string_view bytes,
                        double connect_timeout_seconds) noexcept {
  try {
    ensure_sockets();
    if (port <= 0 || port > 65535) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
      return false;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    const long long wait_ms = timeout_ms(connect_timeout_seconds);
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      socket_t s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
      if (s == kInvalidSocket) continue;
      no_sigpipe(s);
      const bool connected = connect_within(s, ai->ai_addr, ai->ai_addrlen, wait_ms);
      if (!connected) {
        close_socket(s);
        continue;
      }
      set_socket_timeout(s, false, wait_ms == 0 ? 1000 : wait_ms);
      bool sent = true;
      std::string_view rest = bytes;
      while (!rest.empty()) {
        const long long n = send_bytes(s, rest.data(), rest.size());
        if (n < 0) {
          if (is_interrupted(last_socket_error())) continue;
          sent = false;
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      close_socket(s);
      return sent;
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace ztr_vellum::platform
