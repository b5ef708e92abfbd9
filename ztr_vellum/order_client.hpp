#pragma once
// Products and orders of the payment service for translator quota: the product catalogue shaped
// into a package catalogue, the creation of an order under an idempotency key, and the reads,
// confirmation and closing of an order. Every request goes through pay_transport; the order
// requests are signed with the sign-in token (which may start a browser sign-in), the catalogue
// is not. Failures are the PaymentError family; the checks of product key and order id run
// before anything is signed or sent.
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "ztr_vellum/pay_transport.hpp"

namespace ztr_vellum::order_client {

using platform::Json;

// The catalogue name sent to the service.
inline constexpr std::string_view TRANSLATOR_CATALOG = "translator_quota";
inline constexpr std::string_view DEFAULT_CLOSE_REASON = "client_cancelled";

// GET /products?catalog=translator_quota (unsigned), shaped into
// {"catalog", "catalog_version", "default_package", "packages": [package records]}.
// A data object without a list under "products" fails with PaymentError carrying that data.
Json list_translator_products();

struct CreateOrderOptions {
  // Trimmed; when that leaves nothing, a new key is generated for this call.
  std::string idempotency_key{};
};
// POST /orders/create with product_key, client_platform, client_version and the signed fields.
Json create_payment_order(const std::string& product_key, const CreateOrderOptions& options = {});

// Signed GET /orders/{id}/payment-payload.
Json get_payment_payload(const std::string& order_id);
// Signed POST /orders/{id}/confirm (the body holds the signed fields only).
Json confirm_payment_order(const std::string& order_id);
// Signed GET /orders/{id}.
Json get_payment_order(const std::string& order_id);
// Signed POST /orders/{id}/close; a reason that is not blank follows the signed fields, cut to
// its first 64 characters.
Json close_payment_order(const std::string& order_id,
                         const std::string& reason = std::string(DEFAULT_CLOSE_REASON));

namespace detail {

// The trimmed order id; PaymentError "支付订单号不能为空。" when nothing is left, "支付订单号无效。"
// for "." and ".." (no path segment can hold them), DecodeError when it is not UTF-8.
std::string _require_order_id(const std::string& order_id);
// The order id as one path segment: every byte but A-Z a-z 0-9 "_.-~" as %XX ("/" included).
std::string _quote_order_id(const std::string& order_id);
// "ztr-vellum-text:translator_quota:<product key>:<32 hex digits of a random UUID>".
std::string _new_idempotency_key(const std::string& product_key);
// One catalogue product as a package record, or none when it has no key or no quantity.
// `product` must be a JSON object (TypeError otherwise).
std::optional<Json> _normalize_product(const Json& product);

}  // namespace detail

}  // namespace ztr_vellum::order_client
