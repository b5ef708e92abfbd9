#include "ztr_vellum/order_client.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/json_keys.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/token_file.hpp"

namespace oc = ztr_vellum::order_client;
namespace pt = ztr_vellum::pay_transport;
namespace platform = ztr_vellum::platform;
using platform::Json;
using zt_test::CannedReply;
using zt_test::RecordedRequest;

namespace {

constexpr const char* kOk = R"({"errcode": 0, "data": {"order_id": "o-1", "state": {"paid": false}}})";

class OrderClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ZT_CONFIG_DIR", (dir_ / "settings").string());
    env_.set("ZT_API_BASE_URL", server_.base_url());
    env_.set("ZT_AUTH_ROOT", (dir_ / "auth").string());
    env_.set("ZT_CONFIG_DATA_ROOT", (dir_ / "config").string());
    env_.set("ZT_LOG_ROOT", (dir_ / "logs").string());
    for (const char* name :
         {"ZT_TRANSLATOR_API_URL", "ZT_CLIENT_V5_PUBLIC_KEY", "ZT_API_KEY", "ZT_APP_API_KEY",
          "ZT_PAYMENT_API_TIMEOUT", "ZT_APP_NAME", "ZT_TRANSLATOR_CLIENT_PLATFORM",
          "ZT_TRANSLATOR_CLIENT_VERSION"}) {
      env_.unset(name);
    }
    zt_test::write_token_file(dir_ / "auth");
  }

  RecordedRequest only_request() const {
    auto requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  zt_test::TempDir dir_;
  zt_test::FakeHttpServer server_;
  zt_test::ScopedEnv env_;
};

using zt_test::keys_of;

std::vector<std::string> query_names(const std::string& query) {
  std::vector<std::string> names;
  for (const auto& [name, value] : platform::parse_query(query)) names.push_back(name);
  return names;
}

std::string raw_path(const RecordedRequest& request) {
  return request.target.substr(0, request.target.find('?'));
}

// The signed fields are those of the stored token: tokenid 7 and an MD5 over "tok" + timestamp.
void expect_signed_body(const Json& body) {
  ASSERT_TRUE(body.contains("timestamp") && body["timestamp"].is_number_float());
  EXPECT_EQ(body["tokenid"], 7);
  EXPECT_EQ(body["sign"],
            platform::md5_hex("tok" + platform::float_text(body["timestamp"].get<double>())));
}

void expect_signed_query(const RecordedRequest& request) {
  EXPECT_EQ(query_names(request.query), (std::vector<std::string>{"tokenid", "timestamp", "sign"}));
  EXPECT_EQ(request.param("tokenid"), "7");
  EXPECT_EQ(request.param("sign"), platform::md5_hex("tok" + request.param("timestamp")));
}

enum class Kind { none, base, auth, server, invalid_value, decode, other };

std::ostream& operator<<(std::ostream& out, Kind kind) {
  static const char* const names[] = {"none", "base", "auth", "server", "invalid_value", "decode", "other"};
  return out << names[static_cast<int>(kind)];
}

// What a call threw: its kind and, for a payment error, its fields.
struct Caught {
  Kind kind = Kind::none;
  std::string message;
  std::optional<long long> errcode;
  Json data;
};

Caught catch_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const pt::PaymentAuthError& e) {
    return {Kind::auth, e.message(), e.errcode(), e.data()};
  } catch (const pt::PaymentServerError& e) {
    return {Kind::server, e.message(), e.errcode(), e.data()};
  } catch (const pt::PaymentError& e) {
    return {Kind::base, e.message(), e.errcode(), e.data()};
  } catch (const platform::InvalidValueError& e) {
    return {Kind::invalid_value, e.what(), std::nullopt, Json()};
  } catch (const platform::DecodeError& e) {
    return {Kind::decode, e.what(), std::nullopt, Json()};
  } catch (const std::exception& e) {
    return {Kind::other, e.what(), std::nullopt, Json()};
  }
  return {};
}

}  // namespace

TEST_F(OrderClientTest, CatalogueIsFetchedUnsignedAndShaped) {
  server_.on("GET", "/payments/products", CannedReply{.body = R"({"errcode": 0, "data": {
    "catalog": "translator_quota", "catalog_version": "v3", "default_product_key": " p1 ",
    "products": [
      1, "p0", null, [],
      {"product_key": " p1 ", "title": " Small ", "amount_fen": 990, "fen_ori": 1200,
       "discount_fen": 210, "benefit": {"quantity": 100000, "unit": "chars"},
       "display": {"package_name": "ignored", "notes": "  best  "}},
      {"product_key": "p2", "benefit": {"quantity": 0}, "display": {"package_name": " Free "}},
      {"product_key": "p3", "title": "   ", "benefit": {"quantity": 5}, "display": {"package_name": "N"}},
      {"product_key": 42, "title": 0, "benefit": {"quantity": 1}, "display": "not an object"},
      {"title": "no key", "benefit": {"quantity": 1}},
      {"product_key": "  ", "benefit": {"quantity": 1}},
      {"product_key": "nb", "benefit": "x"},
      {"product_key": "nq", "benefit": {"quantity": null}},
      {"product_key": "mq", "benefit": {}}
    ]}})"});

  Json catalogue = oc::list_translator_products();

  RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/payments/products?catalog=translator_quota");
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_FALSE(request.has_header("Content-Type"));
  EXPECT_FALSE(request.has_header("Idempotency-Key"));

  Json expected = platform::parse_json(R"({
    "catalog": "translator_quota", "catalog_version": "v3", "default_package": "p1",
    "packages": [
      {"package_key": "p1", "title": "Small", "fen": 990, "fen_ori": 1200, "discount_fen": 210,
       "recharge_chars": 100000, "notes": "best", "product_key": "p1",
       "benefit": {"quantity": 100000, "unit": "chars"}},
      {"package_key": "p2", "title": "Free", "fen": null, "fen_ori": null, "discount_fen": null,
       "recharge_chars": 0, "notes": "", "product_key": "p2", "benefit": {"quantity": 0}},
      {"package_key": "p3", "title": "", "fen": null, "fen_ori": null, "discount_fen": null,
       "recharge_chars": 5, "notes": "", "product_key": "p3", "benefit": {"quantity": 5}},
      {"package_key": "42", "title": "", "fen": null, "fen_ori": null, "discount_fen": null,
       "recharge_chars": 1, "notes": "", "product_key": "42", "benefit": {"quantity": 1}}
    ]})");
  // Compared as text, so the key order of every object counts.
  EXPECT_EQ(platform::dump_one_line(catalogue), platform::dump_one_line(expected));
}

TEST_F(OrderClientTest, CatalogueHeaderDefaults) {
  struct Case {
    std::string data;
    std::string expected;
  } cases[] = {
      {R"({"products": []})",
       R"({"catalog": "translator_quota", "catalog_version": "", "default_package": "", "packages": []})"},
      {R"({"catalog": null, "catalog_version": 3, "default_product_key": 0, "products": []})",
       R"({"catalog": null, "catalog_version": 3, "default_package": "", "packages": []})"},
      {R"({"catalog": "other", "catalog_version": null, "default_product_key": 12, "products": []})",
       R"({"catalog": "other", "catalog_version": null, "default_package": "12", "packages": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    server_.on("GET", "/payments/products",
               CannedReply{.body = R"({"errcode": 0, "data": )" + c.data + "}"});
    EXPECT_EQ(platform::dump_one_line(oc::list_translator_products()), c.expected);
  }
}

TEST_F(OrderClientTest, CatalogueWithoutProductListCarriesTheData) {
  for (std::string data : {R"({"catalog": "x"})", R"({"products": {"p1": {}}})",
                           R"({"products": null})"}) {
    SCOPED_TRACE(data);
    server_.on("GET", "/payments/products",
               CannedReply{.body = R"({"errcode": 0, "data": )" + data + "}"});
    try {
      oc::list_translator_products();
      ADD_FAILURE() << "no error";
    } catch (const pt::PaymentError& e) {
      EXPECT_EQ(e.message(), "支付商品目录格式无效。");
      EXPECT_EQ(dynamic_cast<const pt::PaymentServerError*>(&e), nullptr);
      EXPECT_FALSE(e.errcode().has_value());
      EXPECT_EQ(e.data(), platform::parse_json(data));
    }
  }
}

TEST_F(OrderClientTest, CreateOrderSendsTheSignedBodyAndIdempotencyKey) {
  server_.on("POST", "/payments/orders/create", CannedReply{.body = kOk});

  Json data = oc::create_payment_order("  p1\t", {.idempotency_key = "  idem-1 "});
  EXPECT_EQ(data, platform::parse_json(kOk)["data"]);

  RecordedRequest request = only_request();
  EXPECT_EQ(request.target, "/payments/orders/create");
  EXPECT_EQ(request.header("Idempotency-Key"), "idem-1");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  Json body = platform::parse_json(request.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"product_key", "client_platform",
                                                     "client_version", "tokenid", "timestamp",
                                                     "sign"}));
  EXPECT_EQ(body["product_key"], "p1");
  EXPECT_EQ(body["client_platform"], "windows");
  EXPECT_EQ(body["client_version"], "1.0");
  expect_signed_body(body);
}

TEST_F(OrderClientTest, CreateOrderReadsPlatformAndVersionAtEachCall) {
  server_.on("POST", "/payments/orders/create", CannedReply{.body = kOk});
  env_.set("ZT_TRANSLATOR_CLIENT_PLATFORM", " mac ");
  env_.set("ZT_TRANSLATOR_CLIENT_VERSION", " 2.5 ");
  oc::create_payment_order("p1");
  // Blanks give an empty platform, not the default.
  env_.set("ZT_TRANSLATOR_CLIENT_PLATFORM", "   ");
  oc::create_payment_order("p1");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  Json first = platform::parse_json(requests[0].body);
  EXPECT_EQ(first["client_platform"], "mac");
  EXPECT_EQ(first["client_version"], "2.5");
  EXPECT_EQ(platform::parse_json(requests[1].body)["client_platform"], "");
}

TEST_F(OrderClientTest, MissingIdempotencyKeysAreGeneratedPerCall) {
  server_.on("POST", "/payments/orders/create", CannedReply{.body = kOk});
  oc::create_payment_order(" p1 ");
  oc::create_payment_order("p1", {.idempotency_key = " \t "});

  const std::regex form("ztr-vellum-text:translator_quota:p1:[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> keys;
  for (const auto& request : server_.requests()) {
    std::string key = request.header("Idempotency-Key");
    EXPECT_TRUE(std::regex_match(key, form)) << key;
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_NE(oc::detail::_new_idempotency_key("p"), oc::detail::_new_idempotency_key("p"));
}

TEST_F(OrderClientTest, OrderOperationsUseEncodedIdsAndSignWhereTheyShould) {
  struct Case {
    std::string id;
    std::string encoded;
    std::string decoded;  // the path the fake routes on
  } cases[] = {
      {"o-1", "o-1", "o-1"},
      {"  o_2.x~ ", "o_2.x~", "o_2.x~"},
      {"a/b", "a%2Fb", "a/b"},
      {"订单 1", "%E8%AE%A2%E5%8D%95%201", "订单 1"},
      {"q?x#y", "q%3Fx%23y", "q?x#y"},
      {"...", "...", "..."},  // not a dot segment
  };
  env_.set("ZT_API_KEY", "key-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string base = "/payments/orders/" + c.decoded;
    server_.clear_requests();
    server_.on("GET", base, CannedReply{.body = kOk});
    server_.on("GET", base + "/payment-payload", CannedReply{.body = kOk});
    server_.on("POST", base + "/confirm", CannedReply{.body = kOk});
    server_.on("POST", base + "/close", CannedReply{.body = kOk});

    Json expected = platform::parse_json(kOk)["data"];
    EXPECT_EQ(oc::get_payment_order(c.id), expected);
    EXPECT_EQ(oc::get_payment_payload(c.id), expected);
    EXPECT_EQ(oc::confirm_payment_order(c.id), expected);
    EXPECT_EQ(oc::close_payment_order(c.id), expected);

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 4u);
    std::string raw = "/payments/orders/" + c.encoded;
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(raw_path(requests[0]), raw);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(raw_path(requests[1]), raw + "/payment-payload");
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].target, raw + "/confirm");
    EXPECT_EQ(requests[3].method, "POST");
    EXPECT_EQ(requests[3].target, raw + "/close");

    for (int i : {0, 1}) {
      expect_signed_query(requests[i]);
      EXPECT_EQ(requests[i].body, "");
    }
    Json confirm = platform::parse_json(requests[2].body);
    EXPECT_EQ(keys_of(confirm), (std::vector<std::string>{"tokenid", "timestamp", "sign"}));
    expect_signed_body(confirm);
    Json close = platform::parse_json(requests[3].body);
    EXPECT_EQ(keys_of(close), (std::vector<std::string>{"tokenid", "timestamp", "sign", "reason"}));
    EXPECT_EQ(close["reason"], "client_cancelled");
    expect_signed_body(close);
    for (const auto& request : requests) {
      EXPECT_EQ(request.header("Accept"), "application/json");
      EXPECT_EQ(request.header("X-API-Key"), "key-1");
      EXPECT_EQ(request.has_header("Content-Type"), request.method == "POST");
      EXPECT_FALSE(request.has_header("Idempotency-Key"));
    }
  }
}

// Every argument check comes before signing (which may start a browser sign-in) and before any
// request. With no stored token and a sign-in that cannot start, a check that came after
// signing would show up as the sign-in's Auth error instead of its own.
TEST_F(OrderClientTest, BadInputIsRefusedBeforeSigningOrSending) {
  std::filesystem::remove(dir_ / "auth" / "localStorage.json");
  env_.set("ZTR_WEB_APP_PAGE_ROOT", "http://[::1/a/");
  const std::string no_product = "支付商品不能为空。";
  const std::string no_order = "支付订单号不能为空。";
  using Call = std::function<void()>;
  auto create = [](std::string key, std::string idempotency_key) -> Call {
    return [=] { oc::create_payment_order(key, {.idempotency_key = idempotency_key}); };
  };
  struct Case {
    std::string what;
    Call call;
    Kind kind;
    std::string message;  // checked for the payment errors
  };
  std::vector<Case> cases = {
      {"empty product key", create("", "k"), Kind::base, no_product},
      {"blank product key", create("   ", "k"), Kind::base, no_product},
      {"Unicode blanks", create("\t\u3000", ""), Kind::base, no_product},
      {"product key checked before the idempotency key", create(" ", "a\nb"), Kind::base, no_product},
      {"CR LF in the given key", create("p1", "a\r\nX-Evil: 1"), Kind::invalid_value, ""},
      {"LF in the given key", create("p1", " a\nb "), Kind::invalid_value, ""},
      {"CR in the given key", create("p1", "a\rb"), Kind::invalid_value, ""},
      {"NUL in the given key", create("p1", std::string("a\0b", 3)), Kind::invalid_value, ""},
      {"LF in the product key of a generated key", create("p\n1", ""), Kind::invalid_value, ""},
      {"product key not UTF-8", create("p\xff", "k"), Kind::decode, ""},
      {"idempotency key not UTF-8", create("p1", "k\xc3"), Kind::decode, ""},
      {"close reason not UTF-8", [] { oc::close_payment_order("o1", "r\xe9sum\xe9"); }, Kind::decode, ""},
  };
  const std::pair<const char*, std::function<void(const std::string&)>> order_operations[] = {
      {"get_payment_order", [](const std::string& id) { oc::get_payment_order(id); }},
      {"get_payment_payload", [](const std::string& id) { oc::get_payment_payload(id); }},
      {"confirm_payment_order", [](const std::string& id) { oc::confirm_payment_order(id); }},
      {"close_payment_order", [](const std::string& id) { oc::close_payment_order(id, "r"); }},
  };
  for (const auto& [name, operation] : order_operations) {
    auto op = operation;
    for (std::string id : {"", "  ", "\n\t"}) {
      cases.push_back({std::string(name) + " blank id", [=] { op(id); }, Kind::base, no_order});
    }
    cases.push_back({std::string(name) + " id not UTF-8", [=] { op("o\xff"); }, Kind::decode, ""});
    // As a path segment these would name another endpoint.
    for (std::string id : {".", " .. "}) {
      cases.push_back({std::string(name) + " dot id", [=] { op(id); }, Kind::base, "支付订单号无效。"});
    }
  }
#ifdef _WIN32
  // The Windows environment holds UTF-16, so a setting can never be bytes that are not UTF-8.
  // Its one malformed form, an unpaired surrogate, is read as U+FFFD like every other UTF-16
  // text the system takes in: the setting is usable text, no encoding error arises, and the
  // call goes on to the signing step, which fails here before anything is sent.
  cases.push_back({"client platform setting with an unpaired surrogate", [this] {
                     env_.set("ZT_TRANSLATOR_CLIENT_PLATFORM", "x");  // restored after the test
                     ASSERT_EQ(_wputenv(L"ZT_TRANSLATOR_CLIENT_PLATFORM=win\xD800"), 0);
                     oc::create_payment_order("p1");
                   },
                   Kind::auth, ""});
#else
  cases.push_back({"client platform setting not UTF-8", [this] {
                     env_.set("ZT_TRANSLATOR_CLIENT_PLATFORM", "win\xff");
                     oc::create_payment_order("p1");
                   },
                   Kind::decode, ""});
#endif

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Caught e = catch_error(c.call);
    EXPECT_EQ(e.kind, c.kind) << e.message;
    if (c.kind == Kind::base) {
      EXPECT_EQ(e.message, c.message);
      EXPECT_FALSE(e.errcode.has_value());
      EXPECT_EQ(e.data, Json::object());
    }
  }
  EXPECT_EQ(server_.request_count(), 0u);

  // The fixture does catch a late check: sound input reaches the signing step and fails there.
  env_.unset("ZT_TRANSLATOR_CLIENT_PLATFORM");
  for (const Call& call : {create("p1", ""), Call([] { oc::get_payment_order("o1"); })}) {
    Caught e = catch_error(call);
    EXPECT_EQ(e.kind, Kind::auth) << e.message;
    EXPECT_EQ(e.errcode, 200101);
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(OrderClientTest, CloseReasonIsTrimmedAndCutToSixtyFourCharacters) {
  server_.on("POST", "/payments/orders/o1/close", CannedReply{.body = kOk});
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += (i % 2 ? "退" : "x");
  std::string first64;
  for (int i = 0; i < 64; ++i) first64 += (i % 2 ? "退" : "x");
  struct Case {
    std::string reason;
    std::optional<std::string> sent;
  } cases[] = {
      {"  user changed mind ", "user changed mind"},
      {seventy, first64},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    server_.clear_requests();
    oc::close_payment_order("o1", c.reason);
    Json body = platform::parse_json(only_request().body);
    expect_signed_body(body);
    if (c.sent) {
      EXPECT_EQ(keys_of(body).back(), "reason");
      EXPECT_EQ(body["reason"], *c.sent);
    } else {
      EXPECT_FALSE(body.contains("reason"));
    }
  }
}

// Every operation hands the transport's envelope and HTTP failures to its caller unchanged.
TEST_F(OrderClientTest, EnvelopeAndHttpErrorsReachTheCaller) {
  const std::string detail_list = R"({"detail": [{"loc": ["body", "product_key"], "msg": "x"}]})";
  struct Form {
    CannedReply reply;
    Kind kind;
    std::optional<long long> errcode;
    std::string message;
    Json data;
  } forms[] = {
      {{.body = R"({"errcode": 200102, "errmsg": "登录已过期", "data": {"x": 1}})"}, Kind::auth,
       200102, "登录已过期", Json{{"x", 1}}},
      {{.body = R"({"errcode": 200500, "errmsg": "", "message": "忙"})"}, Kind::server, 200500, "忙",
       Json::object()},
      {{.body = R"({"errcode": 404})"}, Kind::base, 404, "支付系统返回未知错误", Json::object()},
      {{.body = R"({"errcode": "x", "data": {"y": 2}})"}, Kind::base, std::nullopt,
       "支付系统返回未知错误", Json{{"y", 2}}},
      {{.status = 401, .body = R"({"detail": "sign-in expired"})"}, Kind::auth, 401,
       "支付 API 请求失败: sign-in expired", Json::object()},
      {{.status = 422, .body = detail_list}, Kind::base, 422,
       "支付服务器 HTTP 错误: 422; " + detail_list, Json::object()},
      {{.status = 500, .body = "down", .content_type = "text/plain"}, Kind::server, 500,
       "支付服务器 HTTP 错误: 500; down", Json::object()},
      {{.body = "not json"}, Kind::server, std::nullopt, "支付服务器返回的 JSON 格式无效。",
       Json::object()},
      {{.body = "[]"}, Kind::server, std::nullopt, "支付服务器返回根节点不是对象。", Json::object()},
  };
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/payments/products"},
      {"POST", "/payments/orders/create"},
      {"GET", "/payments/orders/o1/payment-payload"},
      {"POST", "/payments/orders/o1/confirm"},
      {"GET", "/payments/orders/o1"},
      {"POST", "/payments/orders/o1/close"},
  };
  const std::function<Json()> operations[] = {
      [] { return oc::list_translator_products(); },
      [] { return oc::create_payment_order("p1"); },
      [] { return oc::get_payment_payload("o1"); },
      [] { return oc::confirm_payment_order("o1"); },
      [] { return oc::get_payment_order("o1"); },
      [] { return oc::close_payment_order("o1"); },
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.message);
    for (const auto& [method, path] : routes) server_.on(method, path, form.reply);
    for (std::size_t i = 0; i < std::size(operations); ++i) {
      SCOPED_TRACE(routes[i].second);
      Caught e = catch_error([&] { operations[i](); });
      EXPECT_EQ(e.kind, form.kind) << e.message;
      EXPECT_EQ(e.message, form.message);
      EXPECT_EQ(e.errcode, form.errcode);
      EXPECT_EQ(e.data, form.data);
    }
  }
  // One request per operation and form: nothing is retried.
  EXPECT_EQ(server_.request_count(), std::size(forms) * std::size(operations));

  // A data value that is not an object comes back to the order operations as an empty object.
  for (const auto& [method, path] : routes) {
    server_.on(method, path, CannedReply{.body = R"({"errcode": 0, "data": [1]})"});
  }
  for (std::size_t i = 1; i < std::size(operations); ++i) {
    SCOPED_TRACE(routes[i].second);
    EXPECT_EQ(operations[i](), Json::object());
  }
}
