#pragma once
// Client of the consumption service (the user's character quota): a local switch, the balance
// of one resource, one page of its ledger, and the translator balance in the normalised form
// that the account snapshot reads. Every request is one signed GET; the failures are the
// ConsumptionError family.
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"
#include "platform/json.hpp"
#include "ztr_vellum/pay_transport.hpp"

namespace ztr_vellum::quota_client {

using platform::Json;

inline constexpr const char* TRANSLATOR_RESOURCE_KEY = "translator_chars";
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 10.0;

class ConsumptionError : public pay_transport::detail::ServiceError {
 public:
  using pay_transport::detail::ServiceError::ServiceError;
};
class ConsumptionAuthError : public ConsumptionError {
 public:
  using ConsumptionError::ConsumptionError;
};
class ConsumptionServerError : public ConsumptionError {
 public:
  using ConsumptionError::ConsumptionError;
};

// False when ZT_TRANSLATOR_QUOTA_ENABLE (trimmed, lower-cased) is "0", "false", "no" or "off".
bool is_consumption_enabled();

// The balance data of a resource ({"quota_enabled": false, "resource_key": key} while the
// switch is off, without any request).
Json get_consumption_balance(const std::string& resource_key);

struct LedgerOptions {
  double limit = 20;    // truncated toward zero, then clamped to 1..100
  std::string cursor{};  // sent also when empty
};
// One ledger page of a resource, as the service returns it.
Json get_consumption_ledger(const std::string& resource_key, const LedgerOptions& options = {});

// The balance record: the data with "quota_enabled", "available_chars" and "reserved_chars"
// always set and "total_chars", "used_chars", "uid" taken from "details" where missing.
Json normalize_translator_balance(const Json& data);

// normalize_translator_balance of the balance of TRANSLATOR_RESOURCE_KEY.
Json get_translator_balance();

namespace detail {
const pay_transport::detail::ServiceProfile& consumption_profile();

double _timeout_seconds();
Json _auth_query(const std::optional<Json>& extra = std::nullopt);
platform::HttpHeaders _api_key_header();
std::string _request_url(const std::string& path, const Json& query);
Json _get_json(const std::string& path, const Json& query);
std::string _format_http_error(long long status_code, std::string_view raw);
Json _unwrap_response(const Json& obj);
}  // namespace detail

}  // namespace ztr_vellum::quota_client
