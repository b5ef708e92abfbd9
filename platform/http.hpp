#pragma once
// The HTTP(S) client (libcurl; WinHTTP on Windows). One connection per request; no redirects followed; http and
// https only; certificate checks on; answers larger than the cap fail.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.hpp"

namespace ztr_vellum::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Bounds establishing the connection and each wait for data, not the whole exchange.
  // +inf means no limit; values below 0.001 count as 0.001 (NaN too).
  double timeout_seconds = 30.0;
  std::size_t max_response_bytes = 64u * 1024u * 1024u;
  // https only: false turns off the check of the certificate chain and host name (for a caller
  // that was configured so explicitly).
  bool verify_tls = true;
};

struct HttpResponse {
  long status = 0;
  std::string reason;   // reason phrase of the status line ("OK", "Found"), may be ""
  HttpHeaders headers;  // names as the server sent them
  std::string body;
  // First header with this name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// Base of the client's failures.
class HttpError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};
// The server could not be reached (name lookup, refused, TLS failure, ...). what() is the reason.
class HttpConnectError : public HttpError {
 public:
  using HttpError::HttpError;
};
// Connecting or a wait for data took longer than the time-out.
class HttpTimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
};
// The time-out passed before the request was fully sent: while connecting (name lookup, TCP,
// TLS handshake) or while sending the request body. Callers that report such a time-out as a
// failure to connect catch this one first; what() is "timed out".
class HttpConnectTimeoutError : public HttpTimeoutError {
 public:
  using HttpTimeoutError::HttpTimeoutError;
};
// The server answered with a status of 400 or more; the answer is kept.
class HttpStatusError : public HttpError {
 public:
  HttpStatusError(long status, std::string reason, std::string body, HttpHeaders headers);
  long status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }  // "Not Found", may be ""
  const std::string& body() const noexcept { return body_; }
  const HttpHeaders& headers() const noexcept { return headers_; }

 private:
  long status_;
  std::string reason_;
  std::string body_;
  HttpHeaders headers_;
};
// The exchange broke after connecting (connection reset, truncated answer, answer too large,
// unsupported scheme, invalid header value).
class HttpTransferError : public HttpError {
 public:
  using HttpError::HttpError;
};

// Sends one request. Returns the response for statuses below 400; throws HttpStatusError for
// 400 and above, and the other kinds above for failures. Header values holding CR, LF or NUL
// are refused (HttpTransferError) before anything is sent.
HttpResponse http_send(const HttpRequest& request);

namespace detail {
// An RFC 9110 token (method and header names): one or more letters, digits and !#$%&'*+-.^_`|~.
bool is_token(std::string_view text);
}  // namespace detail

}  // namespace ztr_vellum::platform
