#pragma once
// Transport of the payment service: signed request fields, one GET or POST per call with its
// own connection and time-out, the mapping of every HTTP, connection, time-out and JSON
// failure onto the PaymentError family, and the unwrapping of the service envelope.
//
// The consumption client (quota_client) runs the same exchange rules with its own texts; the
// shared engine lives in `detail` below and is parameterised by a ServiceProfile.
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"

namespace ztr_vellum::pay_transport {

using platform::Json;

inline constexpr double DEFAULT_TIMEOUT_SECONDS = 10.0;

namespace detail {

// Common ground of the consumption and payment error families: message() is what();
// errcode() is the envelope's code, the HTTP status, 200101 for a missing sign-in token, or
// none; data() is always an object (the envelope's data for envelope errors, else {}).
class ServiceError : public platform::RuntimeError {
 public:
  explicit ServiceError(const std::string& message, std::optional<long long> errcode = std::nullopt,
                        std::optional<Json> data = std::nullopt, std::exception_ptr cause = nullptr);

  std::string message() const { return what(); }
  const std::optional<long long>& errcode() const noexcept { return errcode_; }
  const Json& data() const noexcept { return data_; }

 private:
  std::optional<long long> errcode_;
  Json data_;
};

}  // namespace detail

class PaymentError : public detail::ServiceError {
 public:
  using detail::ServiceError::ServiceError;
};
class PaymentAuthError : public PaymentError {
 public:
  using PaymentError::PaymentError;
};
class PaymentServerError : public PaymentError {
 public:
  using PaymentError::PaymentError;
};

// A copy of `data` (none or null: no fields) followed by the signed request fields "tokenid",
// "timestamp" and "sign". The sign-in token may come from a browser sign-in when none is
// stored; a token failure is PaymentAuthError with errcode 200101 and nothing is sent.
Json auth_payload(const std::optional<Json>& data = std::nullopt);
// The same fields, meant for a query.
Json auth_query(const std::optional<Json>& data = std::nullopt);

struct GetOptions {
  bool authenticated = false;  // sign the query with auth_query first
};
// One GET of payments_base_url() + path (+ "?" + the encoded query when it is not empty);
// returns the decoded JSON object of a 2xx answer.
Json get_json(const std::string& path, const std::optional<Json>& query = std::nullopt,
              const GetOptions& options = {});

struct PostOptions {
  std::string idempotency_key{};  // sent unchanged as Idempotency-Key when not empty
};
// One POST of the payload as JSON text (never signed here: pass auth_payload's result).
Json post_json(const std::string& path, const Json& payload, const PostOptions& options = {});

// The envelope's data object when errcode is 0, otherwise the matching PaymentError.
Json unwrap_response(const Json& obj);

namespace detail {

// ---------------------------------------------------------------------------------------------
// The engine shared by both services.

enum class ErrorKind { base, auth, server };

// Raises the service's error of `kind`. A function pointer cannot be declared not to return;
// the call through this holder is, so callers need no code after a raise.
struct ServiceRaiser {
  using Function = void (*)(ErrorKind kind, const std::string& message,
                            std::optional<long long> errcode, std::optional<Json> data,
                            std::exception_ptr cause);
  Function function;
  constexpr ServiceRaiser(Function f) : function(f) {}  // NOLINT: built from the function
  [[noreturn]] void operator()(ErrorKind kind, const std::string& message,
                               std::optional<long long> errcode, std::optional<Json> data,
                               std::exception_ptr cause) const {
    function(kind, message, std::move(errcode), std::move(data), std::move(cause));
    std::abort();  // a raise that returns is a fault of the service's profile
  }
};

struct ServiceProfile {
  std::string (*base_url)();
  const char* timeout_setting;
  bool always_question_mark;   // "?" even when the encoded query is empty
  bool render_detail_list;     // validation lists of an error body are rendered
  const char* connect_text;
  const char* timeout_text;
  const char* invalid_json_text;
  const char* root_text;
  const char* http_error_prefix;
  const char* detail_prefix;
  const char* validation_prefix;  // only used with render_detail_list
  const char* envelope_default;
  ServiceRaiser raise;
};

double service_timeout_seconds(const ServiceProfile& profile);
platform::HttpHeaders service_api_key_header();
Json service_sign(const ServiceProfile& profile, const std::optional<Json>& extra);
std::string service_request_url(const ServiceProfile& profile, const std::string& path,
                                const std::optional<Json>& query);
// One exchange; `payload` none sends no body.
Json service_exchange(const ServiceProfile& profile, const std::string& method,
                      const std::string& path, const std::optional<Json>& query,
                      const std::optional<Json>& payload, const std::string& idempotency_key);
std::string service_format_http_error(const ServiceProfile& profile, long long status,
                                      std::string_view raw);
Json service_unwrap(const ServiceProfile& profile, const Json& obj);

// Refuses a header value holding CR, LF or NUL (InvalidValueError naming the header, not the
// value): such a value could start a header or a body of its own. Callers that must refuse
// before signing check their values with it first; every exchange checks all its headers.
void check_header_value(const std::string& name, std::string_view value);

// Reads an envelope errcode as an integer (integers, truncated floats, true as 1, decimal
// texts with blanks and a sign); none when it cannot be read. Saturates at the int64 range.
std::optional<long long> errcode_integer(const Json& value);
// Bytes as UTF-8, every invalid sequence replaced by U+FFFD (maximal subparts).
std::string utf8_replacing(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// The payment instance.

const ServiceProfile& payment_profile();

double _timeout_seconds();
platform::HttpHeaders _api_key_header();
std::string _request_url(const std::string& path, const std::optional<Json>& query = std::nullopt);

struct RequestOptions {
  std::optional<Json> query{};
  std::optional<Json> payload{};
  std::string idempotency_key{};
};
Json _request_json(const std::string& method, const std::string& path,
                   const RequestOptions& options = {});
std::string _format_http_error(long long status_code, std::string_view raw);

}  // namespace detail

}  // namespace ztr_vellum::pay_transport
