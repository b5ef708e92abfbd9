#pragma once
// A small HTTP/1.0 server for local sign-in pages and callbacks.
//
// It binds a loopback address only. One thread of its own accepts the connections and collects
// their request heads, all in one wait; each complete request is then served on a detached
// thread, at most max_connections at once: one request, one reply, then the connection is
// closed. A connection that sends nothing, or too slowly, holds no thread and is dropped
// without a reply when its deadline passes. Replies are written exactly as the handler returns them, after the status line
// "HTTP/1.0 <code> <reason>" and, when configured, a Server and a Date header; the server adds
// no other header (no Content-Length, no Connection) to a handler's reply.
//
// Request threads are detached and may still run after stop() has returned: whatever the
// handler captures must stay alive on its own (hold it in a shared_ptr).
//
// Writing to a client that has gone away never raises SIGPIPE; such a reply is abandoned
// silently.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.hpp"

namespace ztr_vellum::platform {

using LoopbackHeaders = std::vector<std::pair<std::string, std::string>>;

// The server could not be started: a host that is not a loopback address, or a socket, bind or
// listen call that the operating system refused. what() is the reason, e.g.
// "[Errno 98] Address already in use".
class LoopbackBindError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// A socket read or write failed inside a request. os_error() is the system's error number
// (errno, or WSAGetLastError() on Windows); 0 for a read time-out.
class LoopbackIoError : public RuntimeError {
 public:
  LoopbackIoError(const std::string& message, int os_error, bool timed_out = false)
      : RuntimeError(message), os_error_(os_error), timed_out_(timed_out) {}
  int os_error() const noexcept { return os_error_; }
  bool timed_out() const noexcept { return timed_out_; }
  // The peer went away: broken pipe, connection aborted or reset (and on Windows 10053, 10054
  // and 10038).
  bool client_disconnected() const noexcept;

 private:
  int os_error_;
  bool timed_out_;
};

// True for the error numbers of a peer that went away (see LoopbackIoError).
bool is_client_disconnect_error_number(int os_error) noexcept;

// A handler (or the body reader) may throw this to have the server answer with a standard
// error reply of that status (see LoopbackResponse::error_reply).
class LoopbackHttpError : public RuntimeError {
 public:
  explicit LoopbackHttpError(int status, const std::string& message = "")
      : RuntimeError(message.empty() ? std::to_string(status) : message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

namespace detail {
class LoopbackConnection;
}

// The request as the handler sees it. body() and read_body() read from the connection, so they
// may only be called while the handler runs (a copy kept for later holds the fields only).
struct LoopbackRequest {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // request target as sent, e.g. "/index.html?x=1#f"
  std::string path;     // target up to the first "?" or "#"
  std::string query;    // between "?" and "#", without the "?"; "" when none
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  LoopbackHeaders headers;  // names as sent, in order
  std::string peer_address;  // "127.0.0.1"
  int peer_port = 0;

  // First header of that name (ASCII case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;

  // The body by Content-Length, read from the connection on the first call. An absent or empty
  // Content-Length gives "". Throws LoopbackHttpError 400 for a Content-Length that is not a
  // decimal number or a body cut short, 413 for one above the server's max_body_bytes, and
  // LoopbackIoError for a read failure or time-out (the request deadline included). A request whose handler never asks for the
  // body leaves it unread.
  const std::string& body();

  // Reads up to `count` further body bytes as they arrive, whatever Content-Length says;
  // fewer when the client closes. Throws LoopbackIoError on a read failure or time-out (the
  // request deadline included).
  std::string read_body(std::size_t count);

  // Gives the request a body without a connection (handlers tested without sockets); body()
  // then returns it.
  void set_body(std::string body);

 private:
  friend class detail::LoopbackConnection;
  detail::LoopbackConnection* connection_ = nullptr;
  bool body_read_ = false;
  std::string body_;
};

struct LoopbackResponse {
  int status = 200;
  std::string reason;  // "" gives the standard phrase of the status ("OK", "Not Found", ...)
  LoopbackHeaders headers;  // written in this order, after Server and Date
  std::string body;
  // Runs on the request thread once the reply has been written, or abandoned because the client
  // went away; not when writing failed otherwise.
  std::function<void()> after_reply;

  // A small plain-text reply for an error status: Content-Type "text/plain; charset=utf-8",
  // Content-Length, Connection "close", body "<status> <reason>\n".
  static LoopbackResponse error_reply(int status);
};

// The standard reason phrase of a status ("OK", "Not Implemented"); "" when unknown.
std::string http_reason_phrase(int status);

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in seconds since the epoch.
std::string imf_fixdate(long long epoch_seconds);

struct LoopbackServerOptions {
  // "127.0.0.1" (any 127.x.y.z literal), "localhost" (bound as 127.0.0.1) or "::1".
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system chooses
  std::string thread_name;  // name of the accept thread (cut to 15 bytes on Linux); "" none
  std::string server_header;  // value of a "Server" header on every reply; "" for none
  bool date_header = false;   // a "Date" header (IMF-fixdate, GMT) on every reply
  // Bounds each wait for request bytes and each blocked write. Values <= 0 or NaN count as
  // 0.001 s; +inf is no limit.
  double io_timeout_seconds = 10.0;
  // Bounds the whole of receiving a request, its head and (as far as the handler reads it) its
  // body, from the moment the connection is accepted: a client sending a byte now and then is
  // dropped when it passes. Values <= 0 or NaN count as 0.001 s; +inf is no limit.
  double request_deadline_seconds = 10.0;
  // Requests served at once, each on a thread of its own; further complete requests wait until
  // a place is free. Connections still sending their head hold no thread.
  int max_connections = 32;
  // Connections still sending their head or waiting for a place; when a new one would pass it,
  // the one sending its head for longest is closed.
  int max_waiting_connections = 128;
  std::size_t max_header_bytes = 16 * 1024;  // request line and headers; above: 431
  std::size_t max_body_bytes = 1024 * 1024;  // for LoopbackRequest::body(); above: 413
  int backlog = 16;
  // false: the constructor binds and listens only; connections wait in the listen queue until
  // start() runs the accept thread (so a caller can finish its own setup first).
  bool start_accepting = true;
  // Handler failures that are not a client disconnect or a LoopbackHttpError. The default
  // writes the peer address and the error's text to standard error (never the request body).
  std::function<void(const LoopbackRequest& request, std::exception_ptr error)> error_hook;
};

class LoopbackServer {
 public:
  using Handler = std::function<LoopbackResponse(LoopbackRequest& request)>;

  // Binds and listens at once (address reuse on, exclusive use on Windows), then starts the
  // accept thread unless options.start_accepting is false. Throws LoopbackBindError when it
  // cannot, InvalidValueError for a port outside 0..65535.
  LoopbackServer(LoopbackServerOptions options, Handler handler);
  ~LoopbackServer();  // stop(1.0)
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const noexcept;               // the bound port
  const std::string& host() const noexcept;  // the configured host, as given
  std::string url() const;                 // "http://<host>:<port>/" (IPv6 in brackets)

  // Stops accepting: marks the loop as stopping, wakes a blocked accept (shutdown of the
  // listening socket and a wake-up connection to itself), waits for the accept thread at most
  // `join_timeout_seconds`, and closes the listening socket (if the thread did not end in time,
  // it closes it when it ends). Requests whose head had arrived still run, and are waited for
  // within the same time (a handler stopping its own server does not wait for itself);
  // connections still sending their head are closed. Idempotent.
  void stop(double join_timeout_seconds = 1.0);

  // Starts the accept thread of a server made with start_accepting false; does nothing when it
  // runs already or the server was stopped. Throws LoopbackBindError when no thread can be
  // started (the listening socket is closed then).
  void start();

  // Only marks the accept loop as stopping, without waking it: the loop ends at its next
  // wake-up (a caller's own wake-up request, say), after handing on the requests that have
  // fully arrived by then. stop() still has to be called to wait for the loop and close the
  // socket.
  void request_stop() noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Opens a TCP connection to host:port waiting at most `connect_timeout_seconds`, sends `bytes`
// in one piece and closes without reading anything. Returns whether everything was sent; never
// throws.
bool tcp_send_and_close(const std::string& host, int port, std::string_view bytes,
                        double connect_timeout_seconds) noexcept;

}  // namespace ztr_vellum::platform
