// The services' answer handling over any answer body: the envelope checks of the translator,
// the consumption and the payment service give the data object or an error of their own
// family, and the HTTP error texts are made from any bytes. The masking of a secret that an answer
// quotes runs over the same bytes, with a secret cut from them, so that its spellings turn up.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "ztr_vellum/pay_transport.hpp"
#include "ztr_vellum/quota_client.hpp"
#include "ztr_vellum/translator_gateway.hpp"

namespace zp = ztr_vellum::platform;
namespace tg = ztr_vellum::translator_gateway;
namespace pay = ztr_vellum::pay_transport;
namespace quota = ztr_vellum::quota_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(zt_fuzz::bytes_of(data, size));
  const long long status = size > 0 ? 400 + static_cast<unsigned char>(body[0]) % 200 : 500;
  zt_fuzz::require(!tg::detail::_format_http_error(status, body).empty(), "an empty HTTP error text");
  zt_fuzz::require(!pay::detail::_format_http_error(status, body).empty(), "an empty HTTP error text");

  const auto stars = [](const std::string&) { return std::string("***"); };
  const std::string secret = size > 2 ? body.substr(2, 1 + static_cast<unsigned char>(body[1]) % 64) : "";
  const std::string masked = zp::mask_secrets(body, {secret}, stars);
  zt_fuzz::require(!secret.empty() || masked == body, "an empty secret masked something");

  zp::Json answer;
  try {
    answer = zp::parse_json(body);
  } catch (const zp::RuntimeError&) {
    return 0;
  }
  // The transports check that the root is an object before they look at the envelope.
  if (!answer.is_object()) return 0;
  (void)zp::mask_secrets_in(answer, {secret}, stars);
  try {
    zt_fuzz::require(tg::detail::_handle_response(answer).is_object(), "translator data that is not an object");
  } catch (const tg::TranslatorApiError&) {
  } catch (const std::overflow_error&) {
    // An infinite errcode cannot be an integer: the run reports it as an error of its own.
  }
  try {
    zt_fuzz::require(pay::unwrap_response(answer).is_object(), "payment data that is not an object");
  } catch (const pay::PaymentError&) {
  }
  try {
    zt_fuzz::require(quota::detail::_unwrap_response(answer).is_object(), "consumption data that is not an object");
  } catch (const quota::ConsumptionError&) {
  }
  return 0;
}
