// The HTTP client on Windows.
//
// WinHTTP, synchronous: each request gets its own connection and request handles on one shared
// session. WinHTTP applies its receive time-out to every read from the connection and its send
// time-out to every write, which gives the per-wait bound directly; its separate bound on the
// whole answer head is switched off, so that a head arriving slowly but steadily is waited for.
#ifdef _WIN32
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string_view>

#include "platform/http.hpp"
#include "platform/http_internal.hpp"
#include "platform/text.hpp"
#include "platform/wide_text.hpp"

namespace ztr_vellum::platform {

// The helpers both sides share (http_internal.hpp).
using namespace detail;

namespace {

std::wstring widen_utf8(std::string_view text) {
  auto wide = wide_from_utf8(text);
  if (!wide) throw HttpTransferError("invalid character in URL");
  return *wide;
}

std::string narrow_utf8(std::wstring_view text) { return utf8_from_wide(text); }

// Header text goes to WinHTTP as UTF-16 that it narrows one unit to one byte: each byte of the
// caller's value becomes the unit of the same number, so the bytes go out unchanged.
std::wstring widen_bytes(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) out.push_back(static_cast<wchar_t>(c));
  return out;
}

// The answer head as WinHTTP hands it back: each received byte as the unit of the same number,
// turned back into the bytes. A unit above 0xFF means the head was decoded with the ANSI code
// page instead (Wine does so): encoding it back gives the bytes, else its UTF-8 form is kept.
std::string head_bytes(std::wstring_view text) {
  const bool bytewise = std::all_of(text.begin(), text.end(), [](wchar_t c) { return c <= 0xFF; });
  if (!bytewise) {
    BOOL lossy = FALSE;
    const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                                        static_cast<int>(text.size()), nullptr, 0, nullptr, &lossy);
    if (n <= 0 || lossy) return narrow_utf8(text);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                          out.data(), n, nullptr, nullptr);
    return out;
  }
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) out.push_back(static_cast<char>(static_cast<unsigned char>(c)));
  return out;
}

// English texts of the WinHTTP errors an exchange meets most, for a system without WinHTTP's
// message table (Wine has none).
const char* known_error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "A security error occurred in the secure channel";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "The certificate is not issued by a trusted certificate authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "The certificate name does not match the host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The certificate has expired";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "The answer head is too large";
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED: return "The answer has too many headers";
    default: return nullptr;
  }
}

// The system's text for a WinHTTP or Windows error number, in English where the system has it
// (the callers' own error tables look for English words), else in the system's language.
std::string error_text(DWORD code) {
  HMODULE winhttp = ::GetModuleHandleW(L"winhttp.dll");
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  if (winhttp != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  for (const DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
                               static_cast<DWORD>(0)}) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(flags, winhttp, code, language,
                                     reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || buffer == nullptr) continue;
    std::string text = trim_ows(narrow_utf8(std::wstring_view(buffer, n)));
    ::LocalFree(buffer);
    while (!text.empty() && text.back() == '.') text.pop_back();
    if (!text.empty()) return text;
  }
  if (const char* known = known_error_text(code)) return known;
  const bool winhttp_range = code > WINHTTP_ERROR_BASE && code < WINHTTP_ERROR_BASE + 1000;
  return (winhttp_range ? "WinHTTP error " : "system error ") + std::to_string(code);
}

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};

// One session for the whole process (WinHTTP sessions serve several threads at once). Automatic
// proxy (Windows 8.1 and later) follows the system's settings and proxy scripts; where it is
// refused, the proxy configured for WinHTTP is used.
HINTERNET shared_session() {
  static std::mutex mutex;
  static HINTERNET session = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (session != nullptr) return session;
  // No agent name: like the Linux side, the request carries no User-Agent of the client's own.
  HINTERNET opened = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                   WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (opened == nullptr) {
    opened = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (opened == nullptr) {
    throw HttpTransferError("the HTTP library could not be initialised: " +
                            error_text(::GetLastError()));
  }
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(opened, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  session = opened;
  return session;
}

// Windows applies WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT to the whole answer head and the
// receive time-out to each read of it. Wine applies the option to each read of the head instead
// (as the socket's receive time-out) and takes "no limit" there for 21 s: there the option must
// carry the per-read bound itself.
bool head_bound_is_per_read() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

void set_dword_option(HINTERNET h, DWORD option, DWORD value) {
  if (!::WinHttpSetOption(h, option, &value, sizeof value)) {
    throw HttpTransferError("the HTTP library refused a setting: " + error_text(::GetLastError()));
  }
}

// Where in the exchange a failure happened: until the request is out, a failure or time-out
// counts as one of connecting.
enum class Phase { sending, receiving };

// What the last certificate check found wrong (WINHTTP_CALLBACK_STATUS_FLAG_*), for the message.
struct SecureFailure {
  DWORD flags = 0;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || info == nullptr ||
      length < sizeof(DWORD)) {
    return;
  }
  reinterpret_cast<SecureFailure*>(context)->flags |= *static_cast<const DWORD*>(info);
}

std::string secure_failure_details(DWORD flags) {
  struct Reason {
    DWORD flag;
    const char* text;
  };
  static const Reason reasons[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
       "the certificate is not issued by a trusted authority"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
       "the certificate does not match the host name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
       "the certificate has expired or is not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "the certificate has been revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED,
       "the revocation of the certificate could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "the certificate is invalid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE,
       "the certificate is not meant for a server"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR,
       "the secure channel could not be set up"},
  };
  std::string out;
  for (const auto& reason : reasons) {
    if ((flags & reason.flag) == 0) continue;
    out += out.empty() ? "" : "; ";
    out += reason.text;
  }
  return out;
}

bool is_secure_failure(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED_PROXY:
    case ERROR_WINHTTP_CLIENT_CERT_NO_PRIVATE_KEY:
    case ERROR_WINHTTP_CLIENT_CERT_NO_ACCESS_PRIVATE_KEY:
      return true;
    default:
      return false;
  }
}

// The server (or the proxy in front of it) could not be reached at all.
bool is_connect_failure(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
    case ERROR_WINHTTP_UNHANDLED_SCRIPT_TYPE:
    case ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR:
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
      return true;
    default:
      return is_secure_failure(code);
  }
}

// Some WinHTTP implementations (Wine's) pass the socket's own error number through.
DWORD as_winhttp_error(DWORD code) {
  switch (code) {
    case WSAETIMEDOUT: return ERROR_WINHTTP_TIMEOUT;
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    default:
      return code;
  }
}

[[noreturn]] void raise_failure(DWORD os_code, Phase phase, const SecureFailure& secure) {
  const DWORD code = as_winhttp_error(os_code);
  if (code == ERROR_WINHTTP_TIMEOUT) {
    if (phase == Phase::sending) throw HttpConnectTimeoutError("timed out");
    throw HttpTimeoutError("timed out");
  }
  // The socket's own text where there is one (it names the cause: reset, refused, ...).
  std::string reason = error_text(os_code);
  if (is_secure_failure(code) && secure.flags != 0) {
    reason += ": " + secure_failure_details(secure.flags);
  }
  // A connection broken while the request was still going out: it could not be sent.
  if (is_connect_failure(code) ||
      (phase == Phase::sending && code == ERROR_WINHTTP_CONNECTION_ERROR)) {
    throw HttpConnectError(reason);
  }
  throw HttpTransferError(reason);
}

struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  bool secure = false;
  std::wstring object;  // path and query as given, never the fragment
};

Target crack_url(const std::string& url) {
  const std::wstring wide = widen_utf8(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    throw HttpTransferError("invalid URL: " + error_text(::GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    throw HttpTransferError("unsupported URL scheme (only http and https are allowed)");
  }
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.port = parts.nPort;
  if (parts.lpszHostName != nullptr) target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  if (target.host.empty()) throw HttpTransferError("invalid URL: no host");
  // Path and query straight from the URL text (after "scheme://authority"), whatever the
  // cracker makes of a query without a path.
  const std::size_t authority = wide.find(L"://") + 3;
  const std::size_t rest = wide.find_first_of(L"/?#", authority);
  if (rest != std::wstring::npos) target.object = wide.substr(rest);
  const std::size_t fragment = target.object.find(L'#');
  if (fragment != std::wstring::npos) target.object.erase(fragment);
  if (target.object.empty() || target.object.front() != L'/') target.object.insert(0, 1, L'/');
  return target;
}

std::wstring query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

// Bytes the answer head declares for its body, or -1 when it does not (or cannot) say.
long long declared_length(const HttpHeaders& headers, const std::string& method, DWORD status) {
  if (method == "HEAD" || status == 204 || status == 304 || status < 200) return -1;
  if (has_header(headers, "Transfer-Encoding")) return -1;
  std::string value;
  for (const auto& [name, v] : headers) {
    if (ascii_iequal(name, "Content-Length")) value = v;
  }
  if (value.empty() || value.size() > 18) return -1;
  long long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

HttpResponse http_send(const HttpRequest& request) {
  validate_request(request);
  const Target target = crack_url(request.url);
  if (request.body.size() > 0xFFFFFFFFull) throw HttpTransferError("request body too large");
  HINTERNET session = shared_session();

  Handle connection(::WinHttpConnect(session, target.host.c_str(), target.port, 0));
  if (connection.h == nullptr) {
    throw HttpTransferError("the HTTP library could not start a request: " +
                            error_text(::GetLastError()));
  }
  // The path and query go out exactly as given: the caller has encoded them already.
  const DWORD open_flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                           (target.secure ? WINHTTP_FLAG_SECURE : 0);
  const std::wstring method = widen_bytes(request.method);
  Handle handle(::WinHttpOpenRequest(connection.h, method.c_str(), target.object.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, open_flags));
  if (handle.h == nullptr) {
    throw HttpTransferError("the HTTP library could not start a request: " +
                            error_text(::GetLastError()));
  }
  HINTERNET h = handle.h;

  // No redirects, no cookie store, no automatic sign-in answers, one connection per request.
  set_dword_option(h, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
  set_dword_option(h, WINHTTP_OPTION_DISABLE_FEATURE,
                   WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES |
                       WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_KEEP_ALIVE);
  if (target.secure && !request.verify_tls) {
    // Only for a caller configured so explicitly (see HttpRequest::verify_tls).
    set_dword_option(h, WINHTTP_OPTION_SECURITY_FLAGS,
                     SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                         SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                         SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE);
  }

  // Time-outs: 0 is WinHTTP's "no limit".
  const long long limit_ms = timeout_millis(request.timeout_seconds);
  const int limit = limit_ms < 0 ? 0 : static_cast<int>(std::min<long long>(limit_ms, INT_MAX));
  if (!::WinHttpSetTimeouts(h, limit, limit, limit, limit)) {
    throw HttpTransferError("the HTTP library refused a setting: " + error_text(::GetLastError()));
  }
  // The answer head: every byte that arrives restarts the wait there too, so the head gets no
  // bound of its own beyond the receive time-out of each read (see head_bound_is_per_read).
  set_dword_option(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT,
                   limit != 0 && head_bound_is_per_read() ? static_cast<DWORD>(limit) : INFINITE);

  // Headers: the caller's as given, then what the Linux side's library adds by default.
  const std::string& verb = request.method;
  const bool expects_body = verb == "POST" || verb == "PUT" || verb == "PATCH";
  HttpHeaders extra;
  if (!has_header(request.headers, "Accept")) extra.emplace_back("Accept", "*/*");
  if (!request.body.empty() && !has_header(request.headers, "Content-Type")) {
    extra.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  if (request.body.empty() && expects_body && !has_header(request.headers, "Content-Length")) {
    extra.emplace_back("Content-Length", "0");
  }
  auto add_header = [&](const std::string& name, const std::string& value) {
    // A value of blanks only goes out as the empty value, as on the Linux side.
    const bool blank = value.find_first_not_of(" \t") == std::string::npos;
    const std::wstring line = widen_bytes(blank ? name + ":" : name + ": " + value);
    if (!::WinHttpAddRequestHeaders(h, line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
      throw HttpTransferError("invalid HTTP header value for " + name + ": " +
                              error_text(::GetLastError()));
    }
  };
  for (const auto& [name, value] : request.headers) add_header(name, value);
  for (const auto& [name, value] : extra) add_header(name, value);

  SecureFailure secure;
  ::WinHttpSetStatusCallback(h, &on_status, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

  // Send the head, then the body in pieces so that the send time-out bounds each piece.
  const DWORD total = static_cast<DWORD>(request.body.size());
  bool sent = false;
  for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
    sent = ::WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                total, reinterpret_cast<DWORD_PTR>(&secure)) != FALSE;
    if (sent) break;
    const DWORD code = ::GetLastError();
    if (code != ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED || attempt > 0) {
      raise_failure(code, Phase::sending, secure);
    }
    // The server asks for a client certificate: go on without one, as the Linux side does.
    ::WinHttpSetOption(h, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);
  }
  constexpr std::size_t piece = 64 * 1024;
  for (std::size_t offset = 0; offset < request.body.size();) {
    const DWORD n = static_cast<DWORD>(std::min(piece, request.body.size() - offset));
    DWORD written = 0;
    if (!::WinHttpWriteData(h, request.body.data() + offset, n, &written)) {
      raise_failure(::GetLastError(), Phase::sending, secure);
    }
    if (written == 0) raise_failure(ERROR_WINHTTP_CONNECTION_ERROR, Phase::sending, secure);
    offset += written;
  }

  if (!::WinHttpReceiveResponse(h, nullptr)) {
    raise_failure(::GetLastError(), Phase::receiving, secure);
  }
  DWORD status = 0;
  DWORD status_size = sizeof status;
  if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                             WINHTTP_NO_HEADER_INDEX)) {
    raise_failure(::GetLastError(), Phase::receiving, secure);
  }
  HttpHeaders headers;
  std::string reason;
  const std::string head = head_bytes(query_text(h, WINHTTP_QUERY_RAW_HEADERS_CRLF));
  for (std::size_t pos = 0; pos < head.size();) {
    std::size_t end = head.find('\n', pos);
    if (end == std::string::npos) end = head.size();
    take_head_line(std::string_view(head).substr(pos, end - pos), headers, reason);
    pos = end + 1;
  }

  std::string body;
  const std::size_t max_body = request.max_response_bytes;
  // One buffer for the whole answer (see the libcurl side).
  const long long declared = declared_length(headers, verb, status);
  reserve_for_answer(body, declared, max_body);
  std::string buffer;
  while (true) {
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(h, &available)) {
      raise_failure(::GetLastError(), Phase::receiving, secure);
    }
    if (available == 0) break;
    if (available > max_body || body.size() > max_body - available) {
      throw HttpTransferError("response too large");
    }
    buffer.resize(available);
    DWORD got = 0;
    if (!::WinHttpReadData(h, buffer.data(), available, &got)) {
      raise_failure(::GetLastError(), Phase::receiving, secure);
    }
    if (got == 0) break;
    body.append(buffer.data(), got);
  }
  // WinHTTP may end a body cut short without a word: check it against the length announced.
  if (declared >= 0 && static_cast<unsigned long long>(declared) > body.size()) {
    const unsigned long long missing = static_cast<unsigned long long>(declared) - body.size();
    throw HttpTransferError("transfer closed with " + std::to_string(missing) +
                            " bytes remaining to read");
  }

  if (status >= 400) {
    throw HttpStatusError(static_cast<long>(status), std::move(reason), std::move(body),
                          std::move(headers));
  }
  HttpResponse response;
  response.status = static_cast<long>(status);
  response.reason = std::move(reason);
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

}  // namespace ztr_vellum::platform
#endif
