#include "ztr_vellum/quota_client.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "host/env_settings.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "ztr_vellum/service_config.hpp"

namespace ztr_vellum::quota_client {

namespace transport = pay_transport::detail;

namespace {
constexpr const char* kResourceKeyInvalid = "资源键无效。";
}  // namespace

namespace detail {

namespace {

std::string consumption_base() { return service_config::consumption_base_url(); }

[[noreturn]] void raise_consumption(transport::ErrorKind kind, const std::string& message,
                                    std::optional<long long> errcode, std::optional<Json> data,
                                    std::exception_ptr cause) {
  switch (kind) {
    case transport::ErrorKind::auth:
      throw ConsumptionAuthError(message, errcode, std::move(data), std::move(cause));
    case transport::ErrorKind::server:
      throw ConsumptionServerError(message, errcode, std::move(data), std::move(cause));
    case transport::ErrorKind::base:
      break;
  }
  throw ConsumptionError(message, errcode, std::move(data), std::move(cause));
}

void require_query(const Json& query) {
  if (!query.is_object()) throw platform::TypeError("query must be an object");
}

}  // namespace

const transport::ServiceProfile& consumption_profile() {
  static const transport::ServiceProfile profile{
      .base_url = &consumption_base,
      .timeout_setting = "ZT_TRANSLATOR_QUOTA_TIMEOUT",
      .always_question_mark = true,
      .render_detail_list = true,
      .connect_text = "消费服务器连接失败: ",
      .timeout_text = "消费服务器请求超时。",
      .invalid_json_text = "消费服务器返回的 JSON 格式无效。",
      .root_text = "消费服务器返回根节点不是对象。",
      .http_error_prefix = "消费服务器 HTTP 错误: ",
      .detail_prefix = "消费 API 请求失败: ",
      .validation_prefix = "消费 API 请求校验失败: ",
      .envelope_default = "消费系统返回未知错误",
      .raise = &raise_consumption,
  };
  return profile;
}

double _timeout_seconds() { return transport::service_timeout_seconds(consumption_profile()); }

Json _auth_query(const std::optional<Json>& extra) {
  return transport::service_sign(consumption_profile(), extra);
}

platform::HttpHeaders _api_key_header() { return transport::service_api_key_header(); }

std::string _request_url(const std::string& path, const Json& query) {
  require_query(query);
  return transport::service_request_url(consumption_profile(), path, query);
}

Json _get_json(const std::string& path, const Json& query) {
  require_query(query);
  return transport::service_exchange(consumption_profile(), "GET", path, query, std::nullopt, "");
}

std::string _format_http_error(long long status_code, std::string_view raw) {
  return transport::service_format_http_error(consumption_profile(), status_code, raw);
}

Json _unwrap_response(const Json& obj) { return transport::service_unwrap(consumption_profile(), obj); }

}  // namespace detail

bool is_consumption_enabled() {
  std::string value = platform::lower(
      platform::trim(host::env_settings::get_env("ZT_TRANSLATOR_QUOTA_ENABLE", "1")));
  return !(value == "0" || value == "false" || value == "no" || value == "off");
}

Json get_consumption_balance(const std::string& resource_key) {
  if (!is_consumption_enabled()) {
    return Json{{"quota_enabled", false}, {"resource_key", resource_key}};
  }
  // Dots are left unencoded: "." and ".." would send the signed request to another endpoint.
  if (platform::is_dot_segment(resource_key)) throw ConsumptionError(kResourceKeyInvalid);
  std::string path = "/accounts/" + platform::percent_encode(resource_key) + "/balance";
  Json query = detail::_auth_query(std::nullopt);
  return detail::_unwrap_response(detail::_get_json(path, query));
}

Json get_consumption_ledger(const std::string& resource_key, const LedgerOptions& options) {
  if (!std::isfinite(options.limit)) {
    throw platform::InvalidValueError("limit must be a finite number");
  }
  if (!is_consumption_enabled()) {
    return Json{{"resource_key", resource_key}, {"items", Json::array()}, {"next_cursor", ""}};
  }
  double whole = std::trunc(options.limit);
  auto limit = static_cast<long long>(std::max(std::min(whole, 100.0), 1.0));
  Json fields{{"resource_key", resource_key}, {"limit", limit}, {"cursor", options.cursor}};
  Json query = detail::_auth_query(fields);
  return detail::_unwrap_response(detail::_get_json("/ledger", query));
}

Json normalize_translator_balance(const Json& data) {
  if (!data.is_object()) throw platform::TypeError("data must be an object");
  Json result = data;
  Json details = Json::object();
  if (auto it = data.find("details"); it != data.end() && it->is_object()) details = *it;

  auto pick = [&](const char* data_key, const char* details_key, Json fallback) {
    if (auto it = data.find(data_key); it != data.end()) return *it;
    if (auto it = details.find(details_key); it != details.end()) return *it;
    return fallback;
  };
  result["quota_enabled"] = pick("quota_enabled", "quota_enabled", true);
  result["available_chars"] = pick("available_amount", "available_chars", nullptr);
  result["reserved_chars"] = pick("reserved_amount", "reserved_chars", nullptr);
  for (const char* key : {"total_chars", "used_chars", "uid"}) {
    if (result.contains(key)) continue;
    if (auto it = details.find(key); it != details.end()) result[key] = *it;
  }
  return result;
}

Json get_translator_balance() {
  return normalize_translator_balance(get_consumption_balance(TRANSLATOR_RESOURCE_KEY));
}

}  // namespace ztr_vellum::quota_client
