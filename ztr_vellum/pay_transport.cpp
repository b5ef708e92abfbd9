#include "ztr_vellum/pay_transport.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "host/env_settings.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "ztr_vellum/account_api.hpp"
#include "ztr_vellum/service_config.hpp"

namespace ztr_vellum::pay_transport {

namespace detail {

using platform::HttpHeaders;

ServiceError::ServiceError(const std::string& message, std::optional<long long> errcode,
                           std::optional<Json> data, std::exception_ptr cause)
    : platform::RuntimeError(message, std::move(cause)), errcode_(errcode), data_(Json::object()) {
  if (data && !data->is_null()) {
    if (!data->is_object()) throw platform::TypeError("data must be an object");
    if (!data->empty()) data_ = std::move(*data);
  }
}

namespace {

constexpr long long kTokenErrcode = 200101;
constexpr std::size_t kErrorBodyChars = 300;
constexpr std::size_t kValidationItemsLooked = 5;

void require_object(const Json& value, const char* what) {
  if (!value.is_object()) throw platform::TypeError(std::string(what) + " must be an object");
}

// "Absent" and a JSON null both mean no map; anything else must be an object.
Json map_or_empty(const std::optional<Json>& value, const char* what) {
  if (!value || value->is_null()) return Json::object();
  require_object(*value, what);
  return *value;
}

std::string encode_query_map(const Json& query) {
  platform::QueryItems items;
  for (const auto& [key, value] : query.items()) items.emplace_back(key, platform::text_form(value));
  return platform::encode_query(items);
}

// Header values come partly from settings and callers; a CR, LF or NUL would let a value
// start a header (or a body) of its own, so such a value never reaches the wire. The value
// itself is left out of the message: it may be the access key.
void check_header_values(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) check_header_value(name, value);
}

// The first `count` code points of valid UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// Removes every ":" and " " at both ends.
std::string strip_colon_blank(const std::string& text) {
  auto first = text.find_first_not_of(": ");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(": ");
  return text.substr(first, last - first + 1);
}

std::string loc_text(const Json& item) {
  auto it = item.find("loc");
  if (it == item.end()) return {};
  std::string out;
  if (it->is_array()) {
    bool first = true;
    for (const auto& part : *it) {
      if (!first) out += ".";
      first = false;
      out += account_api::mask_signing_token(platform::text_form(part));
    }
  } else if (it->is_string()) {
    // A text walks as its characters.
    bool first = true;
    for (char32_t cp : platform::utf8_to_u32(account_api::mask_signing_token(it->get<std::string>()))) {
      if (!first) out += ".";
      first = false;
      platform::append_utf8(out, cp);
    }
  }
  return out;
}

long long saturate(double value) {
  constexpr double top = 9223372036854775807.0;
  if (value >= top) return std::numeric_limits<long long>::max();
  if (value <= -top) return std::numeric_limits<long long>::min();
  return static_cast<long long>(value);
}

std::optional<long long> parse_decimal_integer(std::string_view raw) {
  std::string text = platform::trim(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  constexpr unsigned long long limit = 9223372036854775808ull;  // |min| of int64
  unsigned long long magnitude = 0;
  bool saturated = false;
  bool previous_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // Single underscores between digits only.
      if (!previous_digit || i + 1 == text.size() || text[i + 1] < '0' || text[i + 1] > '9') {
        return std::nullopt;
      }
      previous_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    previous_digit = true;
    if (!saturated) {
      magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
      if (magnitude > limit) saturated = true;
    }
  }
  if (negative) {
    if (saturated || magnitude >= limit) return std::numeric_limits<long long>::min();
    return -static_cast<long long>(magnitude);
  }
  if (saturated || magnitude >= limit) return std::numeric_limits<long long>::max();
  return static_cast<long long>(magnitude);
}

}  // namespace

void check_header_value(const std::string& name, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw platform::InvalidValueError("header " + name +
                                      " holds a line break or NUL character and was not sent");
  }
}

std::optional<long long> errcode_integer(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Integers of any size saturate; the class chosen from the saturated value is the exact one's.
  if (platform::is_integer(value)) return platform::saturated_integer(value);
  if (platform::is_float(value)) {
    double v = platform::number_as_double(value);
    if (!std::isfinite(v)) return std::nullopt;
    return saturate(std::trunc(v));
  }
  if (value.is_string()) return parse_decimal_integer(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::string utf8_replacing(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (std::size_t k = 1; k < length; ++k, ++j) {
      if (j >= n) {
        complete = false;
        break;
      }
      auto c = static_cast<unsigned char>(bytes[j]);
      unsigned char lo = k == 1 ? low : 0x80;
      unsigned char hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

double service_timeout_seconds(const ServiceProfile& profile) {
  auto text = host::env_settings::get_env(profile.timeout_setting, "10.0");
  auto value = platform::parse_number(text);
  if (!value) return DEFAULT_TIMEOUT_SECONDS;
  if (*value > 1.0) return *value;
  return 1.0;  // 1.0 itself, zero, negative values and not-a-number
}

HttpHeaders service_api_key_header() {
  auto key = service_config::api_access_key();
  if (key.empty()) return {};
  return {{"X-API-Key", key}};
}

Json service_sign(const ServiceProfile& profile, const std::optional<Json>& extra) {
  Json fields = map_or_empty(extra, "data");
  try {
    Json token = account_api::get_zantaro_token(host::env_settings::get_app_name());
    return account_api::sign_data(fields, token);
  } catch (const account_api::ZantaroTokenError& e) {
    profile.raise(ErrorKind::auth, e.what(), kTokenErrcode, std::nullopt, std::current_exception());
  }
}

std::string service_request_url(const ServiceProfile& profile, const std::string& path,
                                const std::optional<Json>& query) {
  std::string encoded = encode_query_map(map_or_empty(query, "query"));
  std::string url = profile.base_url() + path;
  if (profile.always_question_mark || !encoded.empty()) url += "?" + encoded;
  return url;
}

Json service_exchange(const ServiceProfile& profile, const std::string& method,
                      const std::string& path, const std::optional<Json>& query,
                      const std::optional<Json>& payload, const std::string& idempotency_key) {
  if (query && !query->is_null()) require_object(*query, "query");
  if (payload) require_object(*payload, "payload");

  platform::HttpRequest request;
  request.method = method;
  request.headers.emplace_back("Accept", "application/json");
  for (auto& header : service_api_key_header()) request.headers.push_back(std::move(header));
  if (payload) {
    request.body = platform::dump_one_line(*payload);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (!idempotency_key.empty()) request.headers.emplace_back("Idempotency-Key", idempotency_key);
  check_header_values(request.headers);
  request.url = service_request_url(profile, path, query);
  request.timeout_seconds = service_timeout_seconds(profile);

  platform::HttpResponse response;
  try {
    response = platform::http_send(request);
  } catch (const platform::HttpStatusError& e) {
    long long status = e.status();
    std::string message = service_format_http_error(profile, status, utf8_replacing(e.body()));
    ErrorKind kind = ErrorKind::server;
    if (status == 401 || status == 403) {
      kind = ErrorKind::auth;
    } else if (status >= 400 && status <= 499) {
      kind = ErrorKind::base;
    }
    profile.raise(kind, message, status, std::nullopt, nullptr);
  } catch (const platform::HttpConnectError& e) {
    profile.raise(ErrorKind::server, std::string(profile.connect_text) + e.what(), std::nullopt,
                  std::nullopt, std::current_exception());
  } catch (const platform::HttpConnectTimeoutError& e) {
    // The time-out passed before the request was out: a failure to connect or to send.
    profile.raise(ErrorKind::server, std::string(profile.connect_text) + e.what(), std::nullopt,
                  std::nullopt, std::current_exception());
  } catch (const platform::HttpTimeoutError&) {
    profile.raise(ErrorKind::server, profile.timeout_text, std::nullopt, std::nullopt,
                  std::current_exception());
  }

  if (response.status < 200 || response.status > 299) {
    // A status the client did not follow (a redirect, for instance) is no answer either.
    long long status = response.status;
    profile.raise(ErrorKind::server,
                  service_format_http_error(profile, status, utf8_replacing(response.body)), status,
                  std::nullopt, nullptr);
  }

  platform::require_utf8(response.body);  // a DecodeError is not the service's failure
  Json root;
  try {
    root = platform::parse_json(response.body);
  } catch (const platform::InvalidValueError&) {
    profile.raise(ErrorKind::server, profile.invalid_json_text, std::nullopt, std::nullopt,
                  std::current_exception());
  }
  if (!root.is_object()) {
    profile.raise(ErrorKind::server, profile.root_text, std::nullopt, std::nullopt, nullptr);
  }
  return root;
}

// The answer's texts enter a message (here and in service_unwrap) with the token that this thread
// signed with masked: the service issued it and may quote it, and messages are shown and stored.
std::string service_format_http_error(const ServiceProfile& profile, long long status,
                                      std::string_view raw) {
  std::string text = platform::is_valid_utf8(raw) ? std::string(raw) : utf8_replacing(raw);
  std::optional<Json> detail;
  try {
    Json root = platform::parse_json(text);
    if (root.is_object()) {
      auto it = root.find("detail");
      if (it != root.end()) detail = *it;
    }
  } catch (const platform::InvalidValueError&) {
    // Not JSON: the last form below.
  }

  if (detail && profile.render_detail_list && detail->is_array()) {
    std::vector<std::string> parts;
    std::size_t looked = 0;
    for (const auto& item : *detail) {
      if (looked++ == kValidationItemsLooked) break;
      if (!item.is_object()) continue;
      std::string loc = loc_text(item);
      auto msg_it = item.find("msg");
      std::string msg = msg_it == item.end() ? std::string()
                                             : account_api::mask_signing_token(platform::text_rule(*msg_it));
      if (loc.empty() && msg.empty()) continue;
      parts.push_back(strip_colon_blank(loc + ": " + msg));
    }
    if (!parts.empty()) {
      std::string message = profile.validation_prefix;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) message += "; ";
        message += parts[i];
      }
      return message;
    }
  }
  if (detail && detail->is_string() && !detail->get_ref<const std::string&>().empty()) {
    return std::string(profile.detail_prefix) + account_api::mask_signing_token(detail->get<std::string>());
  }
  return std::string(profile.http_error_prefix) + std::to_string(status) + "; " +
         utf8_prefix(account_api::mask_signing_token(text), kErrorBodyChars);
}

Json service_unwrap(const ServiceProfile& profile, const Json& obj) {
  require_object(obj, "obj");
  auto code_it = obj.find("errcode");
  auto data_it = obj.find("data");
  Json data = (data_it != obj.end() && data_it->is_object()) ? *data_it : Json::object();
  if (code_it != obj.end() && platform::equals_zero(*code_it)) return data;

  std::string message = profile.envelope_default;
  for (const char* key : {"errmsg", "message"}) {
    auto it = obj.find(key);
    if (it != obj.end() && !platform::is_empty(*it)) {
      message = account_api::masked_text_form(*it);
      break;
    }
  }

  std::optional<long long> code;
  if (code_it != obj.end()) code = errcode_integer(*code_it);
  if (!code) profile.raise(ErrorKind::base, message, std::nullopt, data, nullptr);
  long long e = *code;
  ErrorKind kind = ErrorKind::base;
  if ((e >= 200101 && e <= 200106) || e == 401 || e == 403) {
    kind = ErrorKind::auth;
  } else if (e >= 500) {
    kind = ErrorKind::server;
  }
  profile.raise(kind, message, e, data, nullptr);
}

// ---------------------------------------------------------------------------------------------

namespace {

std::string payments_base() { return service_config::payments_base_url(); }

[[noreturn]] void raise_payment(ErrorKind kind, const std::string& message,
                                std::optional<long long> errcode, std::optional<Json> data,
                                std::exception_ptr cause) {
  switch (kind) {
    case ErrorKind::auth:
      throw PaymentAuthError(message, errcode, std::move(data), std::move(cause));
    case ErrorKind::server:
      throw PaymentServerError(message, errcode, std::move(data), std::move(cause));
    case ErrorKind::base:
      break;
  }
  throw PaymentError(message, errcode, std::move(data), std::move(cause));
}

}  // namespace

const ServiceProfile& payment_profile() {
  static const ServiceProfile profile{
      .base_url = &payments_base,
      .timeout_setting = "ZT_PAYMENT_API_TIMEOUT",
      .always_question_mark = false,
      .render_detail_list = false,
      .connect_text = "支付服务器连接失败: ",
      .timeout_text = "支付服务器请求超时。",
      .invalid_json_text = "支付服务器返回的 JSON 格式无效。",
      .root_text = "支付服务器返回根节点不是对象。",
      .http_error_prefix = "支付服务器 HTTP 错误: ",
      .detail_prefix = "支付 API 请求失败: ",
      .validation_prefix = "",
      .envelope_default = "支付系统返回未知错误",
      .raise = &raise_payment,
  };
  return profile;
}

double _timeout_seconds() { return service_timeout_seconds(payment_profile()); }

HttpHeaders _api_key_header() { return service_api_key_header(); }

std::string _request_url(const std::string& path, const std::optional<Json>& query) {
  return service_request_url(payment_profile(), path, query);
}

Json _request_json(const std::string& method, const std::string& path,
                   const RequestOptions& options) {
  return service_exchange(payment_profile(), method, path, options.query, options.payload,
                          options.idempotency_key);
}

std::string _format_http_error(long long status_code, std::string_view raw) {
  return service_format_http_error(payment_profile(), status_code, raw);
}

}  // namespace detail

Json auth_payload(const std::optional<Json>& data) {
  return detail::service_sign(detail::payment_profile(), data);
}

Json auth_query(const std::optional<Json>& data) { return auth_payload(data); }

Json get_json(const std::string& path, const std::optional<Json>& query, const GetOptions& options) {
  if (query && !query->is_null() && !query->is_object()) {
    throw platform::TypeError("query must be an object");
  }
  std::optional<Json> sent = query;
  if (options.authenticated) sent = auth_query(query);
  return detail::_request_json("GET", path, {.query = sent});
}

Json post_json(const std::string& path, const Json& payload, const PostOptions& options) {
  if (!payload.is_object()) throw platform::TypeError("payload must be an object");
  return detail::_request_json("POST", path,
                               {.payload = payload, .idempotency_key = options.idempotency_key});
}

Json unwrap_response(const Json& obj) { return detail::service_unwrap(detail::payment_profile(), obj); }

}  // namespace ztr_vellum::pay_transport
