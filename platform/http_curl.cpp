// The HTTP client on Linux (and other POSIX systems).
//
// libcurl: each request runs on its own easy handle, driven by a private multi handle so that
// this code, not libcurl's one-second progress tick, decides when a wait for data has lasted too
// long. libcurl cannot switch its connect time-out off, so "no limit" uses the largest value it
// accepts.
#ifndef _WIN32
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/http.hpp"
#include "platform/http_internal.hpp"

namespace ztr_vellum::platform {

// The helpers both sides share (http_internal.hpp).
using namespace detail;

namespace {

using Clock = std::chrono::steady_clock;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpTransferError("the HTTP library could not be initialised");
    }
  });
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
  CURL* handle = nullptr;
  std::size_t max_body = 0;
  std::string body;
  bool body_started = false;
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
  if (!ex->body_started) {
    // The whole answer in one buffer from its first bytes: grown as it arrives, a large answer
    // would be copied into a fresh block (a fresh mapping, every page touched anew) at each
    // growth.
    ex->body_started = true;
    curl_off_t declared = -1;
    if (curl_easy_getinfo(ex->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK) {
      reserve_for_answer(ex->body, declared, ex->max_body);
    }
  }
  ex->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->touch();
  take_head_line(std::string_view(data, n), ex->headers, ex->reason);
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

HttpResponse http_send(const HttpRequest& request) {
  validate_request(request);
  ensure_curl_initialised();

  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw HttpTransferError("the HTTP library could not start a request");
  CURL* h = easy.get();

  Exchange ex;
  ex.handle = h;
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
    // An event on the connection is data that arrived (or room to send): activity, even while
    // libcurl has no whole header line to hand over yet.
    int events = 0;
    if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, &events) != CURLM_OK) {
      throw HttpTransferError("the HTTP library failed during the exchange");
    }
    if (events > 0) ex.touch();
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
#endif
