// The HTTP(S) client: libcurl on Linux, WinHTTP (the system's own stack, with its proxy settings
// and certificate store) on Windows. Both sides behave alike: one connection per request, no
// redirects, http and https only, the same default request headers, the same failure kinds.
//
// Time-outs bound connecting (name lookup, TCP and TLS handshake) and each wait for data after
// that; there is deliberately no bound on the whole exchange.
//
// Time-out values: +inf means no limit; anything below 0.001 s, NaN and -inf included, counts as
// 0.001 s, so a bad value fails fast instead of waiting for ever.
#include "platform/http.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>

#include "platform/http_internal.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::platform {

namespace detail {

std::string trim_ows(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                         text[end - 1] == '\n')) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

void take_head_line(std::string_view line, HttpHeaders& headers, std::string& reason) {
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    headers.clear();
    reason.clear();
    std::size_t sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      std::size_t sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) reason = trim_ows(line.substr(sp2 + 1));
    }
    return;
  }
  const std::string trimmed = trim_ows(line);
  if (trimmed.empty()) return;  // end of a header block
  if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
    auto& value = headers.back().second;
    if (!value.empty()) value += ' ';
    value += trimmed;
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;  // not a header; ignore it
  headers.emplace_back(std::string(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
}

long long timeout_millis(double seconds) {
  if (std::isnan(seconds) || seconds < 0.001) return 1;
  if (std::isinf(seconds)) return -1;
  const double ms = std::ceil(seconds * 1000.0);
  // LONG_MAX is the most libcurl takes (and, with Windows' 32-bit long, about what WinHTTP
  // takes); beyond that there is no practical difference.
  if (ms >= static_cast<double>(LONG_MAX)) return -1;
  return static_cast<long long>(ms);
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

void reserve_for_answer(std::string& body, long long declared, std::size_t max_body) {
  if (declared > 0 && static_cast<unsigned long long>(declared) <= max_body) {
    body.reserve(static_cast<std::size_t>(declared));
  }
}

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

}  // namespace ztr_vellum::platform
