// The HTTP(S) client over libcurl.
//
// Each request runs on its own easy handle, driven by a private multi handle so that this code,
// not libcurl's one-second progress tick, decides when a wait for data has lasted too long.
// Time-outs bound connecting (name lookup, TCP and TLS handshake) and each wait for data after
// that; there is deliberately no bound on the whole exchange.
//
// Time-out values: +inf means no limit (libcurl cannot switch its connect time-out off, so the
// largest value it accepts is used); anything below 0.001 s, NaN and -inf included, counts as
// 0.001 s, so a bad value fails fast instead of waiting for ever.
#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/text.hpp"

namespace ztr_vellum::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string trim_ows(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                         text[end - 1] == '\n')) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpTransferError("the HTTP library could not be initialised");
    }
  });
}

// Milliseconds for a time-out given in seconds, at least 1; -1 for "no limit".
long long timeout_millis(double seconds) {
  if (std::isnan(seconds) || seconds < 0.001) return 1;
  if (std::isinf(seconds)) return -1;
  const double ms = std::ceil(seconds * 1000.0);
  // LONG_MAX is the most libcurl takes; beyond that there is no practical difference.
  if (ms >= static_cast<double>(LONG_MAX)) return -1;
  return static_cast<long long>(ms);
}

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Exchange {
  std::size_t max_body = 0;
  std::string body;
  HttpHeaders headers;
  std::string reason;
  bool too_large = false;
  bool connected = false;  // the connection stands and the request is being sent
  curl_off_t upload_size = 0;
  curl_off_t uploaded = 0;
  curl_off_t downloaded = 0;
  Clock::time_point last_activity = Clock::now();

  void touch() { last_activity = Clock::now(); }
  bool request_sent() const { return uploaded >= upload_size; }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->touch();
  if (n > ex->max_body || ex->body.size() > ex->max_body - n) {
    ex->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  ex->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->touch();
  std::string_view line(data, n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new status line (an interim 1xx answer may come before the final one).
    ex->headers.clear();
    ex->reason.clear();
    std::size_t sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      std::size_t sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) ex->reason = trim_ows(line.substr(sp2 + 1));
    }
    return n;
  }
  const std::string trimmed = trim_ows(line);
  if (trimmed.empty()) return n;  // end of a header block
  if ((line[0] == ' ' || line[0] == '\t') && !ex->headers.empty()) {
    // Obsolete line folding: the line continues the previous value.
    auto& value = ex->headers.back().second;
    if (!value.empty()) value += ' ';
    value += trimmed;
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // not a header; ignore it
  ex->headers.emplace_back(std::string(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
  return n;
}

int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
                curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  if (dlnow != ex->downloaded || ulnow != ex->uploaded) {
    ex->downloaded = dlnow;
    ex->uploaded = ulnow;
    ex->touch();
  }
  return 0;
}

#if LIBCURL_VERSION_NUM >= 0x075000  // 7.80.0
int on_connected(void* user, char* /*conn_primary_ip*/, char* /*conn_local_ip*/,
                 int /*conn_primary_port*/, int /*conn_local_port*/) {
  auto* ex = static_cast<Exchange*>(user);
  ex->connected = true;
  ex->touch();
  return CURL_PREREQFUNC_OK;
}
#endif

template <class T>
void set_option(CURL* h, CURLoption option, T value) {
  if (curl_easy_setopt(h, option, value) != CURLE_OK) {
    throw HttpTransferError("the HTTP library refused a setting");
  }
}

void validate_request(const HttpRequest& request) {
  if (!detail::is_token(request.method)) throw HttpTransferError("invalid HTTP method");
  if (!starts_with_icase(request.url, "http://") && !starts_with_icase(request.url, "https://")) {
    throw HttpTransferError("unsupported URL scheme (only http and https are allowed)");
  }
  for (char c : request.url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) throw HttpTransferError("invalid character in URL");
  }
  for (const auto& [name, value] : request.headers) {
    if (!detail::is_token(name)) throw HttpTransferError("invalid HTTP header name");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw HttpTransferError("invalid HTTP header value for " + name +
                              " (CR, LF and NUL are not allowed)");
    }
  }
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return ascii_iequal(h.first, name); });
}

bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SEND_ERROR:  // the request could not be sent
#if LIBCURL_VERSION_NUM >= 0x074900  // 7.73.0
    case CURLE_PROXY:
#endif
      return true;
    default:
      return false;
  }
}

std::string failure_reason(CURL* h, CURLcode code, const char* error_buffer) {
  if (code == CURLE_COULDNT_CONNECT) {
    long os_error = 0;
    if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
      return std::system_category().message(static_cast<int>(os_error));
    }
  }
  if (error_buffer[0] != '\0') return trim_ows(error_buffer);
  return curl_easy_strerror(code);
}

}  // namespace

namespace detail {

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace detail

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return "";
}

HttpStatusError::HttpStatusError(long status, std::string reason, std::string body,
                                 HttpHeaders headers)
    : HttpError("HTTP Error " + std::to_string(status) + (reason.empty() ? "" : ": " + reason)),
      status_(status),
      reason_(std::move(reason)),
      body_(std::move(body)),
      headers_(std::move(headers)) {}

HttpResponse http_send(const HttpRequest& request) {
  validate_request(request);
  ensure_curl_initialised();

  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw HttpTransferError("the HTTP library could not start a request");
  CURL* h = easy.get();

  Exchange ex;
  ex.max_body = request.max_response_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  set_option(h, CURLOPT_URL, request.url.c_str());
  set_option(h, CURLOPT_ERRORBUFFER, error_buffer);
  set_option(h, CURLOPT_NOSIGNAL, 1L);  // several threads may send at once
  set_option(h, CURLOPT_FOLLOWLOCATION, 0L);
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85.0
  set_option(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set_option(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  set_option(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  set_option(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  set_option(h, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  set_option(h, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
#ifdef _WIN32
  set_option(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  // HTTP/1.1 keeps the reason phrase of the status line; one connection per request.
  set_option(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set_option(h, CURLOPT_FORBID_REUSE, 1L);
  set_option(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  set_option(h, CURLOPT_WRITEFUNCTION, &on_body);
  set_option(h, CURLOPT_WRITEDATA, &ex);
  set_option(h, CURLOPT_HEADERFUNCTION, &on_header);
  set_option(h, CURLOPT_HEADERDATA, &ex);
  set_option(h, CURLOPT_NOPROGRESS, 0L);
  set_option(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set_option(h, CURLOPT_XFERINFODATA, &ex);
#if LIBCURL_VERSION_NUM >= 0x075000
  set_option(h, CURLOPT_PREREQFUNCTION, &on_connected);
  set_option(h, CURLOPT_PREREQDATA, &ex);
#else
  ex.connected = true;  // no hook: the stall bound then also covers the connect phase
#endif

  // Method and body.
  const std::string& method = request.method;
  const bool expects_body = method == "POST" || method == "PUT" || method == "PATCH";
  HttpHeaders extra;
  if (!request.body.empty()) {
    set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set_option(h, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") set_option(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    ex.upload_size = static_cast<curl_off_t>(request.body.size());
  } else if (method == "GET") {
    set_option(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    set_option(h, CURLOPT_NOBODY, 1L);
  } else {
    set_option(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (expects_body && !has_header(request.headers, "Content-Length")) {
      extra.emplace_back("Content-Length", "0");
    }
  }

  // Headers: the caller's, an empty Expect (no 100-continue pause) unless the caller sets one.
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& name, const std::string& value) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    // libcurl also drops a header whose value is only blanks; receivers strip the blanks around
    // a value anyway, so such a header goes out as the empty value instead of not at all.
    const bool blank = value.find_first_not_of(" \t") == std::string::npos;
    const std::string line = blank ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) throw HttpTransferError("out of memory for HTTP headers");
    header_list.release();
    header_list.reset(next);
  };
  for (const auto& [name, value] : request.headers) add_header(name, value);
  for (const auto& [name, value] : extra) add_header(name, value);
  if (!has_header(request.headers, "Expect")) {
    curl_slist* next = curl_slist_append(header_list.get(), "Expect:");
    if (!next) throw HttpTransferError("out of memory for HTTP headers");
    header_list.release();
    header_list.reset(next);
  }
  set_option(h, CURLOPT_HTTPHEADER, header_list.get());

  // Time-outs.
  const long long limit_ms = timeout_millis(request.timeout_seconds);
  set_option(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms < 0 ? LONG_MAX : static_cast<long>(limit_ms));

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    throw HttpTransferError("the HTTP library could not start a request");
  }
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};

  bool stalled = false;
  int running = 1;
  while (true) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      throw HttpTransferError("the HTTP library failed during the exchange");
    }
    if (running == 0) break;
    int wait_ms = 1000;
    if (limit_ms >= 0 && ex.connected) {
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                              ex.last_activity);
      const long long left = limit_ms - idle.count();
      if (left <= 0) {
        stalled = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      throw HttpTransferError("the HTTP library failed during the exchange");
    }
  }

  if (stalled) {
    if (!ex.request_sent()) throw HttpConnectTimeoutError("timed out");
    throw HttpTimeoutError("timed out");
  }

  CURLcode code = CURLE_OK;
  int queued = 0;
  bool have_result = false;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
      code = msg->data.result;
      have_result = true;
    }
  }
  if (!have_result) throw HttpTransferError("the HTTP exchange ended without a result");

  if (code != CURLE_OK) {
    if (ex.too_large) throw HttpTransferError("response too large");
    if (code == CURLE_OPERATION_TIMEDOUT) {
      if (!ex.connected || !ex.request_sent()) throw HttpConnectTimeoutError("timed out");
      throw HttpTimeoutError("timed out");
    }
    const std::string reason = failure_reason(h, code, error_buffer);
    if (is_connect_failure(code)) throw HttpConnectError(reason);
    throw HttpTransferError(reason);
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    throw HttpStatusError(status, std::move(ex.reason), std::move(ex.body), std::move(ex.headers));
  }
  HttpResponse response;
  response.status = status;
  response.reason = std::move(ex.reason);
  response.headers = std::move(ex.headers);
  response.body = std::move(ex.body);
  return response;
}

}  // namespace ztr_vellum::platform
