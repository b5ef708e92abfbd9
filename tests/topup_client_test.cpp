#include "ztr_vellum/topup_client.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/token_file.hpp"

namespace tc = ztr_vellum::topup_client;
namespace pt = ztr_vellum::pay_transport;
namespace platform = ztr_vellum::platform;
using platform::Json;
using zt_test::CannedReply;

namespace {

constexpr const char* kOk = R"({"errcode": 0, "data": {"order_id": "o-9", "code_url": "weixin://x"}})";

std::string catalogue_reply(const std::string& default_key) {
  return R"({"errcode": 0, "data": {"catalog_version": "v1", "default_product_key": )" +
         default_key +
         R"(, "products": [{"product_key": "p1", "benefit": {"quantity": 10}}]}})";
}

class TopupClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ZT_CONFIG_DIR", (dir_ / "settings").string());
    env_.set("ZT_API_BASE_URL", server_.base_url());
    env_.set("ZT_AUTH_ROOT", (dir_ / "auth").string());
    for (const char* name : {"ZT_TRANSLATOR_API_URL", "ZT_CLIENT_V5_PUBLIC_KEY", "ZT_API_KEY",
                             "ZT_APP_API_KEY", "ZT_PAYMENT_API_TIMEOUT", "ZT_APP_NAME",
                             "ZT_TRANSLATOR_CLIENT_PLATFORM", "ZT_WXPAY_API_ROOT"}) {
      env_.unset(name);
    }
    zt_test::write_token_file(dir_ / "auth");
    server_.on("POST", "/payments/orders/create", CannedReply{.body = kOk});
  }

  // Method and target of every request, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) {
      out.push_back(request.method + " " + request.target.substr(0, request.target.find('?')));
    }
    return out;
  }

  zt_test::TempDir dir_;
  zt_test::FakeHttpServer server_;
  zt_test::ScopedEnv env_;
};

template <class F>
std::string payment_error_text(F&& call) {
  try {
    call();
  } catch (const pt::PaymentError& e) {
    EXPECT_EQ(dynamic_cast<const pt::PaymentAuthError*>(&e), nullptr);
    EXPECT_EQ(dynamic_cast<const pt::PaymentServerError*>(&e), nullptr);
    EXPECT_FALSE(e.errcode().has_value());
    return e.message();
  }
  return "<no error>";
}

}  // namespace

TEST_F(TopupClientTest, WxpayApiRootSetting) {
  EXPECT_EQ(tc::wxpay_api_root(), "");
  env_.set("ZT_WXPAY_API_ROOT", "  https://pay.example.test/v3 \t");
  EXPECT_EQ(tc::wxpay_api_root(), "https://pay.example.test/v3");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(TopupClientTest, GivenPackageKeySkipsTheCatalogue) {
  Json data = tc::create_recharge_order(" p7 ", {.idempotency_key = "idem"});
  EXPECT_EQ(data, platform::parse_json(kOk)["data"]);
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /payments/orders/create"}));
  auto request = server_.requests().front();
  EXPECT_EQ(platform::parse_json(request.body)["product_key"], "p7");
  EXPECT_EQ(request.header("Idempotency-Key"), "idem");
}

TEST_F(TopupClientTest, MissingPackageKeyTakesTheCatalogueDefault) {
  server_.on("GET", "/payments/products", CannedReply{.body = catalogue_reply(R"(" p1 ")")});
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    server_.clear_requests();
    tc::create_recharge_order(key);
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /payments/products",
                                                 "POST /payments/orders/create"}));
    auto create = server_.requests().back();
    EXPECT_EQ(platform::parse_json(create.body)["product_key"], "p1");
    EXPECT_EQ(create.header("Idempotency-Key").rfind("ztr-vellum-text:translator_quota:p1:", 0), 0u);
  }
}

// The application's road: list the packages, create a top-up for the default package, read its
// payment payload, then confirm it and read its status. The order id that the service returns
// is what the later requests name.
TEST_F(TopupClientTest, RoadFromCatalogueToPaymentPayload) {
  server_.on("GET", "/payments/products", CannedReply{.body = R"({"errcode": 0, "data": {
    "catalog": "translator_quota", "catalog_version": "v2", "default_product_key": " big ",
    "products": [
      {"product_key": "small", "title": "Small", "amount_fen": 990, "benefit": {"quantity": 100000}},
      {"product_key": "big", "title": "Big", "amount_fen": 4990, "benefit": {"quantity": 600000}}
    ]}})"});
  server_.on("POST", "/payments/orders/create",
             CannedReply{.body = R"({"errcode": 0, "data": {"order_id": "wx/2024 7", "status": "created"}})"});
  const std::string payload = R"({"code_url": "weixin://wxpay/bizpayurl?pr=abc", "expires_in": 7200})";
  server_.on("GET", "/payments/orders/wx/2024 7/payment-payload",
             CannedReply{.body = R"({"errcode": 0, "data": )" + payload + "}"});
  server_.on("POST", "/payments/orders/wx/2024 7/confirm",
             CannedReply{.body = R"({"errcode": 0, "data": {"status": "paid"}})"});
  server_.on("GET", "/payments/orders/wx/2024 7",
             CannedReply{.body = R"({"errcode": 0, "data": {"status": "paid", "chars": 600000}})"});

  Json packages = tc::list_recharge_packages();
  ASSERT_EQ(packages["packages"].size(), 2u);
  EXPECT_EQ(packages["default_package"], "big");
  EXPECT_EQ(packages["packages"][1]["recharge_chars"], 600000);
  EXPECT_EQ(packages["packages"][1]["fen"], 4990);

  Json order = tc::create_recharge_order(std::nullopt, {.idempotency_key = "topup-1"});
  std::string order_id = order["order_id"].get<std::string>();
  EXPECT_EQ(ztr_vellum::order_client::get_payment_payload(order_id), platform::parse_json(payload));
  EXPECT_EQ(tc::complete_recharge_order(order_id), (Json{{"status", "paid"}}));
  EXPECT_EQ(tc::recharge_order_status(order_id)["chars"], 600000);

  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "GET /payments/products", "GET /payments/products",
                         "POST /payments/orders/create",
                         "GET /payments/orders/wx%2F2024%207/payment-payload",
                         "POST /payments/orders/wx%2F2024%207/confirm",
                         "GET /payments/orders/wx%2F2024%207"}));
  auto requests = server_.requests();
  EXPECT_EQ(requests[1].query, "catalog=translator_quota");
  const auto& create = requests[2];
  EXPECT_EQ(create.header("Idempotency-Key"), "topup-1");
  Json body = platform::parse_json(create.body);
  EXPECT_EQ(body["product_key"], "big");
  EXPECT_EQ(body["tokenid"], 7);
  for (std::size_t i : {3u, 5u}) {
    EXPECT_EQ(requests[i].param("tokenid"), "7");
    EXPECT_FALSE(requests[i].param("sign").empty());
  }
  EXPECT_EQ(platform::parse_json(requests[4].body)["tokenid"], 7);
}

TEST_F(TopupClientTest, EmptyPackageKeyFails) {
  // Blanks are a key of their own: refused without reading the catalogue.
  EXPECT_EQ(payment_error_text([] { tc::create_recharge_order("   "); }), "充值商品不能为空。");
  EXPECT_EQ(server_.request_count(), 0u);

  // No key and no default package: the catalogue is read, then nothing is created.
  for (std::string default_key : {R"("")", R"("  ")", "null", "0"}) {
    SCOPED_TRACE(default_key);
    server_.clear_requests();
    server_.on("GET", "/payments/products", CannedReply{.body = catalogue_reply(default_key)});
    EXPECT_EQ(payment_error_text([] { tc::create_recharge_order(); }), "充值商品不能为空。");
    EXPECT_EQ(calls(), (std::vector<std::string>{"GET /payments/products"}));
  }

  // A catalogue without products fails as the catalogue does.
  server_.on("GET", "/payments/products", CannedReply{.body = R"({"errcode": 0, "data": {}})"});
  EXPECT_EQ(payment_error_text([] { tc::create_recharge_order(); }), "支付商品目录格式无效。");
}

TEST_F(TopupClientTest, PackagesAndOrderOperations) {
  server_.on("GET", "/payments/products", CannedReply{.body = catalogue_reply(R"("p1")")});
  server_.on("POST", "/payments/orders/o 9/confirm", CannedReply{.body = kOk});
  server_.on("GET", "/payments/orders/o 9", CannedReply{.body = kOk});
  server_.on("POST", "/payments/orders/o 9/close", CannedReply{.body = kOk});

  Json packages = tc::list_recharge_packages();
  EXPECT_EQ(platform::dump_one_line(packages),
            R"({"catalog": "translator_quota", "catalog_version": "v1", "default_package": "p1", )"
            R"("packages": [{"package_key": "p1", "title": "", "fen": null, "fen_ori": null, )"
            R"("discount_fen": null, "recharge_chars": 10, "notes": "", "product_key": "p1", )"
            R"("benefit": {"quantity": 10}}]})");

  Json expected = platform::parse_json(kOk)["data"];
  EXPECT_EQ(tc::complete_recharge_order(" o 9 "), expected);
  EXPECT_EQ(tc::recharge_order_status("o 9"), expected);
  EXPECT_EQ(tc::close_recharge_order("o 9"), expected);
  EXPECT_EQ(tc::close_recharge_order("o 9", " too late "), expected);
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "GET /payments/products", "POST /payments/orders/o%209/confirm",
                         "GET /payments/orders/o%209", "POST /payments/orders/o%209/close",
                         "POST /payments/orders/o%209/close"}));
  auto requests = server_.requests();
  EXPECT_EQ(requests[0].query, "catalog=translator_quota");
  EXPECT_EQ(requests[2].param("tokenid"), "7");
  EXPECT_EQ(platform::parse_json(requests[3].body)["reason"], "client_cancelled");
  EXPECT_EQ(platform::parse_json(requests[4].body)["reason"], "too late");

  EXPECT_EQ(payment_error_text([] { tc::recharge_order_status(" "); }), "支付订单号不能为空。");
  EXPECT_EQ(server_.request_count(), 5u);
}
