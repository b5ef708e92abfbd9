#include "ztr_vellum/topup_client.hpp"

#include "host/env_settings.hpp"
#include "platform/text.hpp"
#include "ztr_vellum/pay_transport.hpp"

namespace ztr_vellum::topup_client {

namespace {
constexpr const char* kPackageKeyEmpty = "充值商品不能为空。";
}  // namespace

namespace detail {

std::string _default_package_key() {
  Json catalogue = list_recharge_packages();
  auto it = catalogue.find("default_package");
  return platform::trim(platform::text_rule(it == catalogue.end() ? Json() : *it));
}

}  // namespace detail

std::string wxpay_api_root() {
  return platform::trim(host::env_settings::get_env("ZT_WXPAY_API_ROOT", ""));
}

Json list_recharge_packages() { return order_client::list_translator_products(); }

Json create_recharge_order(const std::optional<std::string>& package_key,
                           const CreateOrderOptions& options) {
  std::string key = package_key && !package_key->empty() ? *package_key : detail::_default_package_key();
  key = platform::trim(key);
  if (key.empty()) throw pay_transport::PaymentError(kPackageKeyEmpty);
  return order_client::create_payment_order(key, options);
}

Json complete_recharge_order(const std::string& order_id) {
  return order_client::confirm_payment_order(order_id);
}

Json recharge_order_status(const std::string& order_id) {
  return order_client::get_payment_order(order_id);
}

Json close_recharge_order(const std::string& order_id, const std::string& reason) {
  return order_client::close_payment_order(order_id, reason);
}

}  // namespace ztr_vellum::topup_client
