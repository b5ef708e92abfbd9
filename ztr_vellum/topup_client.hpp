#pragma once
// WeChat Pay top-ups of translator quota: the order operations of order_client under top-up
// names, with the catalogue's default package taken when the caller names none.
#include <optional>
#include <string>

#include "platform/json.hpp"
#include "ztr_vellum/order_client.hpp"

namespace ztr_vellum::topup_client {

using platform::Json;
using CreateOrderOptions = order_client::CreateOrderOptions;

// The setting ZT_WXPAY_API_ROOT, trimmed ("" by default); no request.
std::string wxpay_api_root();

// The package catalogue of order_client::list_translator_products.
Json list_recharge_packages();

// Creates an order for the package: the given key when it is a non-empty text (blanks count as
// a key and then fail), otherwise the catalogue's default package, which costs one catalogue
// request. PaymentError "充值商品不能为空。" when the trimmed key is empty.
Json create_recharge_order(const std::optional<std::string>& package_key = std::nullopt,
                           const CreateOrderOptions& options = {});

// Confirms, reads and closes a top-up order (order_client's confirm, read and close).
Json complete_recharge_order(const std::string& order_id);
Json recharge_order_status(const std::string& order_id);
Json close_recharge_order(const std::string& order_id,
                          const std::string& reason = std::string(order_client::DEFAULT_CLOSE_REASON));

namespace detail {
// The catalogue's "default_package", trimmed (one catalogue request).
std::string _default_package_key();
}  // namespace detail

}  // namespace ztr_vellum::topup_client
