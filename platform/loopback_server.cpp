#include "platform/loopback_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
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

using Clock = std::chrono::steady_clock;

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

// The moment `ms` milliseconds after `from`; never for 0 ("no limit").
Clock::time_point after(Clock::time_point from, long long ms) {
  if (ms <= 0) return Clock::time_point::max();
  return from + std::chrono::milliseconds(ms);
}

// Where the bytes of a request head received so far stand. Blank lines before the request line
// are dropped from `buffer`; a complete head is taken out of it (without its blank line), the
// bytes after it stay.
enum class HeadScan { incomplete, complete, too_large };
HeadScan scan_head(std::string& buffer, std::size_t limit, std::string& head) {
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
    if (end > limit) return HeadScan::too_large;
    head = buffer.substr(0, end);
    buffer.erase(0, end + skip);
    return HeadScan::complete;
  }
  return buffer.size() > limit ? HeadScan::too_large : HeadScan::incomplete;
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

namespace detail {

// An accepted connection on its way to a request thread: the accept thread collects its head,
// then it waits for a place among the requests served at once.
struct AcceptedConnection {
  enum class Head { incomplete, complete, too_large, cut_short };

  socket_t socket = kInvalidSocket;
  std::string peer_host;
  int peer_port = 0;
  Clock::time_point deadline;    // for the whole request, head and body
  Clock::time_point idle_until;  // for the next byte
  std::string buffer;            // bytes received after the head (before: the head so far)
  std::string head;
  Head state = Head::incomplete;

  Clock::time_point expiry() const { return std::min(deadline, idle_until); }
};

}  // namespace detail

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
  // Under `mutex`: requests being served, and complete ones waiting for a place.
  int serving = 0;
  std::deque<detail::AcceptedConnection> waiting;
};

namespace detail {

// One accepted connection, owned by its request thread.
class LoopbackConnection {
 public:
  LoopbackConnection(std::shared_ptr<LoopbackServer::State> state, AcceptedConnection accepted)
      : state_(std::move(state)), accepted_(std::move(accepted)), socket_(accepted_.socket) {
    accepted_.socket = kInvalidSocket;
  }
  ~LoopbackConnection() {
    if (socket_ != kInvalidSocket) close_socket(socket_);
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  void serve();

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

  // Bytes of the body, first from what came with the head; the rest within the request's
  // deadline.
  std::string take(std::size_t count, bool exact) {
    std::string out;
    std::string& pending = accepted_.buffer;
    const std::size_t from_pending = std::min(count, pending.size());
    out.append(pending, 0, from_pending);
    pending.erase(0, from_pending);
    const long long io_ms = timeout_ms(state_->options.io_timeout_seconds);
    while (out.size() < count) {
      if (accepted_.deadline != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(accepted_.deadline -
                                                                        Clock::now());
        if (left.count() <= 0) throw LoopbackIoError("timed out reading the request", 0, true);
        set_socket_timeout(socket_, true,
                           io_ms == 0 ? left.count() : std::min<long long>(io_ms, left.count()));
      }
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
  bool parse_head(const std::string& head, LoopbackRequest& request);
  std::string render(const LoopbackResponse& response, bool with_body) const;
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
  AcceptedConnection accepted_;
  socket_t socket_;
};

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

std::string LoopbackConnection::render(const LoopbackResponse& response, bool with_body) const {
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
  if (with_body) out += response.body;
  return out;
}

void LoopbackConnection::reply(LoopbackRequest& request, const LoopbackResponse& response) {
  std::string bytes;
  try {
    // A HEAD request gets the status line and the headers only.
    bytes = render(response, request.method != "HEAD");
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

void LoopbackConnection::serve() {
  const long long io_ms = timeout_ms(state_->options.io_timeout_seconds);
  set_nonblocking(socket_, false);
  set_socket_timeout(socket_, true, io_ms);
  set_socket_timeout(socket_, false, io_ms);

  LoopbackRequest request;
  request.peer_address = accepted_.peer_host;
  request.peer_port = accepted_.peer_port;
  request.connection_ = this;

  if (accepted_.state == AcceptedConnection::Head::too_large) {
    reply(request, LoopbackResponse::error_reply(431));
    finish();
    return;
  }
  // A head that ended early (the client stopped sending) is malformed.
  if (accepted_.state != AcceptedConnection::Head::complete ||
      !parse_head(accepted_.head, request)) {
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
// The accept thread. It takes every connection at once and collects request heads itself, all
// connections in one wait, so a client that sends nothing (or a byte now and then) holds no
// thread: it is dropped when its request deadline or a wait for its next byte passes. A complete
// head goes to a request thread of its own, at most max_connections of them at once; further
// complete requests wait for a place, each getting its thread as one frees.

namespace {

using detail::AcceptedConnection;
using State = LoopbackServer::State;

void serve_on_own_thread(const std::shared_ptr<State>& state, AcceptedConnection connection);

// Set on a request thread, so that a handler that stops its own server is not waited for.
thread_local bool on_request_thread = false;

// Serves one request, then hands its place to the request waiting longest, if any.
void serve_one(const std::shared_ptr<State>& state, AcceptedConnection connection) {
  on_request_thread = true;
  try {
    detail::LoopbackConnection served(state, std::move(connection));
    served.serve();
  } catch (...) {
    // serve() reports its own failures; nothing may escape a detached thread.
  }
  AcceptedConnection next;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->waiting.empty()) {
      --state->serving;
      state->finished_cv.notify_all();
      return;
    }
    next = std::move(state->waiting.front());
    state->waiting.pop_front();
  }
  serve_on_own_thread(state, std::move(next));
}

// Starts a detached thread for a request that has its place (counted in `serving`).
void serve_on_own_thread(const std::shared_ptr<State>& state, AcceptedConnection connection) {
  const socket_t s = connection.socket;
  try {
    std::thread([state, c = std::move(connection)]() mutable {
      serve_one(state, std::move(c));
    }).detach();
  } catch (const std::system_error&) {
    close_socket(s);  // no thread could be started: drop the connection
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->serving;
  }
}

// Hands a connection whose head is in (or has failed) to a request thread, or queues it.
void dispatch(const std::shared_ptr<State>& state, AcceptedConnection connection) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->serving >= std::max(1, state->options.max_connections)) {
      if (state->waiting.size() >=
          static_cast<std::size_t>(std::max(1, state->options.max_waiting_connections))) {
        close_socket(connection.socket);  // no place, and none to wait for: closed at once
      } else {
        state->waiting.push_back(std::move(connection));
      }
      return;
    }
    ++state->serving;
  }
  serve_on_own_thread(state, std::move(connection));
}

// Reads what a connection has sent (it never blocks). False when the connection is done with
// here: handed on, or closed (gone, or silent at the end of its stream).
bool collect_head(const std::shared_ptr<State>& state, AcceptedConnection& c, Clock::time_point now,
                  long long io_ms) {
  char chunk[16 * 1024];
  while (true) {
    const long long n = receive_bytes(c.socket, chunk, sizeof chunk);
    if (n > 0) {
      c.buffer.append(chunk, static_cast<std::size_t>(n));
      c.idle_until = after(now, io_ms);
      const HeadScan scan = scan_head(c.buffer, state->options.max_header_bytes, c.head);
      if (scan == HeadScan::incomplete) continue;
      c.state = scan == HeadScan::complete ? AcceptedConnection::Head::complete
                                           : AcceptedConnection::Head::too_large;
      dispatch(state, std::move(c));
      return false;
    }
    if (n == 0) {
      // The client stopped sending: nothing at all gets no reply, part of a head a 400.
      std::string ignored;
      scan_head(c.buffer, state->options.max_header_bytes, ignored);
      if (c.buffer.empty()) {
        close_socket(c.socket);
      } else {
        c.state = AcceptedConnection::Head::cut_short;
        dispatch(state, std::move(c));
      }
      return false;
    }
    const int e = last_socket_error();
    if (is_interrupted(e)) continue;
    if (would_block(e)) return true;
    close_socket(c.socket);  // a broken client gets no reply
    return false;
  }
}

}  // namespace

namespace detail {

void accept_loop(std::shared_ptr<State> state) {
  name_this_thread(state->options.thread_name);
  const LoopbackServerOptions& o = state->options;
  const long long io_ms = timeout_ms(o.io_timeout_seconds);
  const long long deadline_ms = timeout_ms(o.request_deadline_seconds);
  const std::size_t most_waiting = static_cast<std::size_t>(std::max(1, o.max_waiting_connections));
  set_nonblocking(state->listener, true);

  std::vector<AcceptedConnection> heads;  // connections still sending their head
  std::vector<poll_entry> polled;
  bool listener_failed = false;
  while (!listener_failed) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (const auto& c : heads) next = std::min(next, c.expiry());
    int wait_ms = -1;
    if (next != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60 * 1000));
    }
    polled.assign(1, poll_entry{});
    polled[0].fd = state->listener;
    polled[0].events = kPollRead;
    for (const auto& c : heads) {
      poll_entry entry{};
      entry.fd = c.socket;
      entry.events = kPollRead;
      polled.push_back(entry);
    }
    if (poll_sockets(polled.data(), polled.size(), wait_ms) < 0) {
      if (state->stopping.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // After a stop, this round still takes what has arrived: a caller's own wake-up request
    // is served.
    const bool last_round = state->stopping.load();
    now = Clock::now();

    for (std::size_t i = heads.size(); i-- > 0;) {
      bool keep = true;
      if (polled[i + 1].revents != 0) keep = collect_head(state, heads[i], now, io_ms);
      if (keep && now >= heads[i].expiry()) {
        close_socket(heads[i].socket);  // silent, or too slow: dropped without a reply
        keep = false;
      }
      if (!keep) heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(i));
    }

    if (polled[0].revents != 0 || last_round) {
      for (int taken = 0; taken < 64; ++taken) {
        sockaddr_storage peer{};
        sock_len peer_len = sizeof peer;
        const socket_t c = ::accept(state->listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
        if (c == kInvalidSocket) {
          const int e = last_socket_error();
          if (would_block(e) || is_interrupted(e)) break;
          const AcceptFailure failure = classify_accept_failure(e);
          if (failure == AcceptFailure::stop) listener_failed = true;
          if (failure == AcceptFailure::back_off) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          break;
        }
        no_inherit(c);  // a browser started later must not hold it open
        no_sigpipe(c);
        set_nonblocking(c, true);
        AcceptedConnection accepted;
        accepted.socket = c;
        peer_of(peer, accepted.peer_host, accepted.peer_port);
        accepted.deadline = after(now, deadline_ms);
        accepted.idle_until = after(now, io_ms);
        if (collect_head(state, accepted, now, io_ms)) heads.push_back(std::move(accepted));
        // Too many connections waiting: the one that has waited longest goes.
        std::size_t queued;
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          queued = state->waiting.size();
        }
        if (!heads.empty() && heads.size() + queued > most_waiting) {
          close_socket(heads.front().socket);
          heads.erase(heads.begin());
        }
      }
    }
    if (last_round) break;
  }
  for (auto& c : heads) close_socket(c.socket);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    close_socket(state->listener);
    state->listener = kInvalidSocket;
    state->finished = true;
  }
  state->finished_cv.notify_all();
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
    state_->accept_thread = std::thread([state] { detail::accept_loop(state); });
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
  // The accept loop first, then the requests it let run (a process that ends while one of them
  // is still running kills it wherever it is: on Windows even inside a lock that the exit then
  // waits for). A handler stopping its own server does not wait for itself.
  const int own = on_request_thread ? 1 : 0;
  auto all_done = [&] {
    return state_->finished && state_->serving <= own && state_->waiting.empty();
  };
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (std::isnan(join_timeout_seconds) || join_timeout_seconds <= 0) {
  } else if (std::isinf(join_timeout_seconds) || join_timeout_seconds > 1e9) {
    state_->finished_cv.wait(lock, all_done);
  } else {
    state_->finished_cv.wait_for(lock, std::chrono::duration<double>(join_timeout_seconds), all_done);
  }
  const bool ended = state_->finished;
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
