#include "ztr_vellum/order_client.hpp"

#include <algorithm>

#include "host/env_settings.hpp"
#include "platform/crypto.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "ztr_vellum/service_config.hpp"

namespace ztr_vellum::order_client {

namespace pt = pay_transport;

namespace {

constexpr const char* kCatalogFormatInvalid = "支付商品目录格式无效。";
constexpr const char* kProductKeyEmpty = "支付商品不能为空。";
constexpr const char* kOrderIdEmpty = "支付订单号不能为空。";
constexpr const char* kOrderIdInvalid = "支付订单号无效。";
constexpr std::size_t kReasonMaxChars = 64;

// The value under `key`, or null when the object lacks it.
Json member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// The object under `key`, or an empty object when it is missing or not an object.
Json object_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : Json::object();
}

// The trimmed text of a value, "" for an empty one (null, false, 0, "", [], {}).
std::string trimmed_text(const Json& value) { return platform::trim(platform::text_rule(value)); }

Json _get_order_part(const std::string& order_id, const std::string& suffix) {
  std::string path = "/orders/" + detail::_quote_order_id(detail::_require_order_id(order_id));
  if (!suffix.empty()) path += "/" + suffix;
  return pt::unwrap_response(pt::get_json(path, std::nullopt, {.authenticated = true}));
}

std::string order_path(const std::string& order_id, const char* action) {
  return "/orders/" + detail::_quote_order_id(detail::_require_order_id(order_id)) + "/" + action;
}

}  // namespace

namespace detail {

std::string _require_order_id(const std::string& order_id) {
  std::string id = platform::trim(order_id);
  if (id.empty()) throw pt::PaymentError(kOrderIdEmpty);
  // Encoding would pass stray bytes on as they are; an id that is not text is refused instead.
  platform::require_utf8(id);
  // Dots are left unencoded: "." and ".." would send the signed request to another endpoint.
  if (platform::is_dot_segment(id)) throw pt::PaymentError(kOrderIdInvalid);
  return id;
}

std::string _quote_order_id(const std::string& order_id) {
  return platform::percent_encode(order_id, "");
}

std::string _new_idempotency_key(const std::string& product_key) {
  std::string uuid = platform::uuid4();
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  std::string key(service_config::DEFAULT_CLIENT_APP);
  key += ':';
  key += TRANSLATOR_CATALOG;
  key += ':';
  key += product_key;
  key += ':';
  key += uuid;
  return key;
}

std::optional<Json> _normalize_product(const Json& product) {
  if (!product.is_object()) throw platform::TypeError("product must be a JSON object");
  std::string key = trimmed_text(member(product, "product_key"));
  Json benefit = object_member(product, "benefit");
  Json quantity = member(benefit, "quantity");
  if (key.empty() || quantity.is_null()) return std::nullopt;
  Json display = object_member(product, "display");

  Json title = member(product, "title");
  if (platform::is_empty(title)) title = member(display, "package_name");

  Json record = Json::object();
  record["package_key"] = key;
  record["title"] = trimmed_text(title);
  record["fen"] = member(product, "amount_fen");
  record["fen_ori"] = member(product, "fen_ori");
  record["discount_fen"] = member(product, "discount_fen");
  record["recharge_chars"] = quantity;
  record["notes"] = trimmed_text(member(display, "notes"));
  record["product_key"] = key;
  record["benefit"] = benefit;
  return record;
}

}  // namespace detail

Json list_translator_products() {
  Json query = Json::object();
  query["catalog"] = std::string(TRANSLATOR_CATALOG);
  Json data = pt::unwrap_response(pt::get_json("/products", query));

  auto products = data.find("products");
  if (products == data.end() || !products->is_array()) {
    throw pt::PaymentError(kCatalogFormatInvalid, std::nullopt, data);
  }
  Json packages = Json::array();
  for (const Json& product : *products) {
    if (!product.is_object()) continue;
    if (auto record = detail::_normalize_product(product)) packages.push_back(std::move(*record));
  }

  Json catalogue = Json::object();
  catalogue["catalog"] = data.contains("catalog") ? data["catalog"] : Json(std::string(TRANSLATOR_CATALOG));
  catalogue["catalog_version"] = data.contains("catalog_version") ? data["catalog_version"] : Json("");
  catalogue["default_package"] = trimmed_text(member(data, "default_product_key"));
  catalogue["packages"] = std::move(packages);
  return catalogue;
}

Json create_payment_order(const std::string& product_key, const CreateOrderOptions& options) {
  std::string key = platform::trim(product_key);
  if (key.empty()) throw pt::PaymentError(kProductKeyEmpty);

  std::string idempotency_key = platform::trim(options.idempotency_key);
  if (idempotency_key.empty()) idempotency_key = detail::_new_idempotency_key(key);

  Json fields = Json::object();
  fields["product_key"] = key;
  fields["client_platform"] =
      platform::trim(host::env_settings::get_env("ZT_TRANSLATOR_CLIENT_PLATFORM", "windows"));
  fields["client_version"] = service_config::client_version();

  // Signing may start a browser sign-in, so what must not be sent is refused first: body texts
  // that are not UTF-8, and an idempotency key (given, or made from the product key) that is
  // not UTF-8 or holds a line break or NUL.
  for (const Json& value : fields) platform::require_utf8(value.get_ref<const std::string&>());
  platform::require_utf8(idempotency_key);
  pt::detail::check_header_value("Idempotency-Key", idempotency_key);

  Json body = pt::auth_payload(fields);
  return pt::unwrap_response(
      pt::post_json("/orders/create", body, {.idempotency_key = std::move(idempotency_key)}));
}

Json get_payment_payload(const std::string& order_id) {
  return _get_order_part(order_id, "payment-payload");
}

Json confirm_payment_order(const std::string& order_id) {
  std::string path = order_path(order_id, "confirm");
  return pt::unwrap_response(pt::post_json(path, pt::auth_payload()));
}

Json get_payment_order(const std::string& order_id) { return _get_order_part(order_id, ""); }

Json close_payment_order(const std::string& order_id, const std::string& reason) {
  std::string path = order_path(order_id, "close");
  std::string trimmed_reason = platform::trim(reason);
  // Cut by characters, so the reason must be UTF-8; checked before anything is signed.
  platform::require_utf8(trimmed_reason);
  Json body = pt::auth_payload();
  if (!trimmed_reason.empty()) {
    body["reason"] = std::string(platform::utf8_prefix(trimmed_reason, kReasonMaxChars));
  }
  return pt::unwrap_response(pt::post_json(path, body));
}

}  // namespace ztr_vellum::order_client
