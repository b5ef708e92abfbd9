#include "ztr_vellum/pay_transport.hpp"

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/token_file.hpp"

namespace pt = ztr_vellum::pay_transport;
namespace platform = ztr_vellum::platform;
using platform::Json;
using zt_test::CannedReply;

namespace {

constexpr const char* kStoredToken = "secret-sign-in";

class PayTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ZT_CONFIG_DIR", (dir_ / "settings").string());
    env_.set("ZT_API_BASE_URL", server_.base_url());
    env_.set("ZT_AUTH_ROOT", (dir_ / "auth").string());
    env_.set("ZT_CONFIG_DATA_ROOT", (dir_ / "config").string());
    for (const char* name : {"ZT_TRANSLATOR_API_URL", "ZT_CLIENT_V5_PUBLIC_KEY", "ZT_API_KEY",
                             "ZT_APP_API_KEY", "ZT_PAYMENT_API_TIMEOUT", "ZT_APP_NAME"}) {
      env_.unset(name);
    }
    zt_test::write_token_file(dir_ / "auth", kStoredToken);
  }

  zt_test::TempDir dir_;
  zt_test::FakeHttpServer server_;
  zt_test::ScopedEnv env_;
};

enum class Kind { none, base, auth, server, other };

// What a call threw: the payment error's kind and fields, or Kind::other.
struct Caught {
  Kind kind = Kind::none;
  std::string message;
  std::optional<long long> errcode;
  Json data;
  bool has_cause = false;
};

template <class F>
Caught catch_payment(F&& call) {
  Caught out;
  try {
    call();
  } catch (const pt::PaymentError& e) {
    out.kind = dynamic_cast<const pt::PaymentAuthError*>(&e)     ? Kind::auth
               : dynamic_cast<const pt::PaymentServerError*>(&e) ? Kind::server
                                                                 : Kind::base;
    out.message = e.message();
    out.errcode = e.errcode();
    out.data = e.data();
    out.has_cause = static_cast<bool>(e.cause());
  } catch (const std::exception& e) {
    out.kind = Kind::other;
    out.message = e.what();
  }
  return out;
}

// An answer of the service and the error it gives: the kind and the message.
struct AnswerCase {
  int status;
  std::string body;
  Kind kind;
  std::string message;
};

}  // namespace

TEST_F(PayTransportTest, TimeoutSettingTable) {
  struct Case {
    std::optional<std::string> setting;
    double expected;
  } cases[] = {
      {std::nullopt, 10.0}, {"0.5", 1.0}, {"1", 1.0},  {"0", 1.0},      {"-3", 1.0},
      {"nan", 1.0},         {"NaN", 1.0}, {"1.5", 1.5}, {" 2.5\t", 2.5}, {"", 10.0},
      {"abc", 10.0},        {"1e1", 10.0}, {"+7", 7.0},
  };
  for (const auto& c : cases) {
    if (c.setting) {
      env_.set("ZT_PAYMENT_API_TIMEOUT", *c.setting);
    } else {
      env_.unset("ZT_PAYMENT_API_TIMEOUT");
    }
    EXPECT_EQ(pt::detail::_timeout_seconds(), c.expected) << c.setting.value_or("<unset>");
  }
  env_.set("ZT_PAYMENT_API_TIMEOUT", "Infinity");
  EXPECT_TRUE(std::isinf(pt::detail::_timeout_seconds()));
}

TEST_F(PayTransportTest, UrlHasQuestionMarkOnlyForNonEmptyQuery) {
  std::string base = server_.base_url() + "/payments";
  EXPECT_EQ(pt::detail::_request_url("/products"), base + "/products");
  EXPECT_EQ(pt::detail::_request_url("/products", Json::object()), base + "/products");
  Json query{{"catalog", "a b/中"}, {"n", 2}, {"f", 1.5}, {"w", 3.0}};
  EXPECT_EQ(pt::detail::_request_url("/products", query),
            base + "/products?catalog=a+b%2F%E4%B8%AD&n=2&f=1.5&w=3.0");

  server_.on("GET", "/payments/products", CannedReply{.body = R"({"errcode": 0})"});
  pt::get_json("/products");
  pt::get_json("/products", Json::object());
  for (const auto& request : server_.requests()) EXPECT_EQ(request.target, "/payments/products");
}

TEST_F(PayTransportTest, HeadersAndBodies) {
  server_.on("POST", "/payments/orders/create", CannedReply{.body = R"({"errcode": 0})"});
  server_.on("GET", "/payments/products", CannedReply{.body = R"({"errcode": 0})"});

  // No key: no X-API-Key; no payload: no body and no Content-Type.
  pt::get_json("/products");
  // A key is sent unchanged; an empty payload is still a body.
  env_.set("ZT_API_KEY", "k-1");
  pt::post_json("/orders/create", Json::object(), {.idempotency_key = "idem 1"});
  // Non-ASCII text goes out as its UTF-8 bytes; an empty idempotency key sends no header.
  pt::post_json("/orders/create", Json{{"title", "中文"}, {"n", 1}});

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_FALSE(requests[0].has_header("X-API-Key"));
  EXPECT_FALSE(requests[0].has_header("Content-Type"));
  EXPECT_EQ(requests[0].body, "");

  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].header("X-API-Key"), "k-1");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Idempotency-Key"), "idem 1");
  EXPECT_EQ(requests[1].body, "{}");

  EXPECT_FALSE(requests[2].has_header("Idempotency-Key"));
  EXPECT_EQ(requests[2].body, "{\"title\": \"中文\", \"n\": 1}");
}

TEST_F(PayTransportTest, HeaderValuesWithLineBreaksAreNeverSent) {
  server_.on("POST", "/payments/orders/create", CannedReply{.body = R"({"errcode": 0})"});
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"),
                          std::string("a\0b", 3)}) {
    EXPECT_THROW(pt::post_json("/orders/create", Json::object(), {.idempotency_key = bad}),
                 platform::InvalidValueError);
  }
  env_.set("ZT_API_KEY", "key\rX");
  EXPECT_THROW(pt::get_json("/products"), platform::InvalidValueError);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(PayTransportTest, HttpErrorStatusesMapOntoTheFamily) {
  std::string long_body(400, 'x');
  std::string long_cjk;
  for (int i = 0; i < 310; ++i) long_cjk += "中";
  std::string cjk_300;
  for (int i = 0; i < 300; ++i) cjk_300 += "中";
  std::string list_body = R"({"detail": [{"loc": ["body", "limit"], "msg": "x"}]})";

  constexpr Kind base = Kind::base, auth = Kind::auth, server = Kind::server;
  const AnswerCase cases[] = {
      {401, R"({"detail": "bad key"})", auth, "支付 API 请求失败: bad key"},
      {403, R"({"detail": ""})", auth, "支付服务器 HTTP 错误: 403; {\"detail\": \"\"}"},
      {422, list_body, base, "支付服务器 HTTP 错误: 422; " + list_body},
      {404, "", base, "支付服务器 HTTP 错误: 404; "},
      {500, "oops <html>", server, "支付服务器 HTTP 错误: 500; oops <html>"},
      {502, long_body, server, "支付服务器 HTTP 错误: 502; " + long_body.substr(0, 300)},
      {503, long_cjk, server, "支付服务器 HTTP 错误: 503; " + cjk_300},
      {400, "\xff\xfe", base, "支付服务器 HTTP 错误: 400; \xEF\xBF\xBD\xEF\xBF\xBD"},
      {302, "moved", server, "支付服务器 HTTP 错误: 302; moved"},
  };
  for (const auto& c : cases) {
    server_.on("GET", "/payments/x",
               CannedReply{.status = c.status,
                           .body = c.body,
                           .content_type = "text/plain",
                           .headers = {{"Location", server_.base_url() + "/payments/y"}}});
    server_.on("GET", "/payments/y", CannedReply{.body = R"({"errcode": 0})"});
    Caught e = catch_payment([] { pt::get_json("/x"); });
    SCOPED_TRACE(c.status);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.errcode, c.status);
    EXPECT_EQ(e.data, Json::object());
    EXPECT_FALSE(e.has_cause);
  }
  // The redirect was not followed.
  for (const auto& request : server_.requests()) EXPECT_EQ(request.path, "/payments/x");
}

TEST_F(PayTransportTest, BadSuccessBodies) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"[]", "支付服务器返回根节点不是对象。"},
      {"\"text\"", "支付服务器返回根节点不是对象。"},
      {"null", "支付服务器返回根节点不是对象。"},
      {"not json", "支付服务器返回的 JSON 格式无效。"},
      {"", "支付服务器返回的 JSON 格式无效。"},
      {"\xEF\xBB\xBF{}", "支付服务器返回的 JSON 格式无效。"},
  };
  for (const auto& c : cases) {
    server_.on("GET", "/payments/x", CannedReply{.body = c.body});
    Caught e = catch_payment([] { pt::get_json("/x"); });
    SCOPED_TRACE(c.body);
    EXPECT_EQ(e.kind, Kind::server);
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.errcode.has_value());
  }
  // Bytes that are not UTF-8 in a success body are no failure of the service.
  server_.on("GET", "/payments/x", CannedReply{.body = "{\"a\": \"\xff\"}"});
  EXPECT_THROW(pt::get_json("/x"), platform::DecodeError);
}

TEST_F(PayTransportTest, ConnectionFailureAndTimeout) {
  env_.set("ZT_API_BASE_URL", "http://127.0.0.1:" + std::to_string(zt_test::unused_local_port()));
  Caught refused = catch_payment([] { pt::get_json("/x"); });
  EXPECT_EQ(refused.kind, Kind::server);
  EXPECT_EQ(refused.message.rfind("支付服务器连接失败: ", 0), 0u) << refused.message;
  EXPECT_GT(refused.message.size(), std::string("支付服务器连接失败: ").size());
  EXPECT_FALSE(refused.errcode.has_value());
  EXPECT_TRUE(refused.has_cause);

  env_.set("ZT_API_BASE_URL", server_.base_url());
  env_.set("ZT_PAYMENT_API_TIMEOUT", "1");
  server_.on("GET", "/payments/slow", CannedReply{.body = R"({"errcode": 0})", .delay_seconds = 3});
  Caught slow = catch_payment([] { pt::get_json("/slow"); });
  EXPECT_EQ(slow.kind, Kind::server);
  EXPECT_EQ(slow.message, "支付服务器请求超时。");
  EXPECT_FALSE(slow.errcode.has_value());
  EXPECT_TRUE(slow.has_cause);
}

TEST(PayTransportEnvelope, UnwrapTable) {
  constexpr Kind ok = Kind::none, base = Kind::base, auth = Kind::auth, server = Kind::server;
  struct Case {
    std::string envelope;
    Kind kind;
    std::optional<long long> errcode;
    std::string message;  // or the expected data for ok
  } cases[] = {
      {R"({"errcode": 0, "data": {"a": 1}})", ok, {}, R"({"a":1})"},
      {R"({"errcode": 0, "data": [1]})", ok, {}, "{}"},
      {R"({"errcode": 0})", ok, {}, "{}"},
      {R"({"errcode": 0.0, "data": {"b": 2}})", ok, {}, R"({"b":2})"},
      {R"({"errcode": false, "data": {"c": 3}})", ok, {}, R"({"c":3})"},
      {R"({"errcode": "0"})", base, 0, "支付系统返回未知错误"},
      {R"({"errcode": "200101"})", auth, 200101, "支付系统返回未知错误"},
      {R"({"errcode": " -7 "})", base, -7, "支付系统返回未知错误"},
      {R"({"errcode": 200106})", auth, 200106, "支付系统返回未知错误"},
      {R"({"errcode": 401})", auth, 401, "支付系统返回未知错误"},
      {R"({"errcode": 403})", auth, 403, "支付系统返回未知错误"},
      {R"({"errcode": 200100})", server, 200100, "支付系统返回未知错误"},
      {R"({"errcode": 200201})", server, 200201, "支付系统返回未知错误"},
      {R"({"errcode": 500})", server, 500, "支付系统返回未知错误"},
      {R"({"errcode": 200500})", server, 200500, "支付系统返回未知错误"},
      {R"({"errcode": 99999999999999999999})", server, std::numeric_limits<long long>::max(),
       "支付系统返回未知错误"},
      {R"({"errcode": -99999999999999999999})", base, std::numeric_limits<long long>::min(),
       "支付系统返回未知错误"},
      {"{\"errcode\": 9" + std::string(399, '9') + "}", server,
       std::numeric_limits<long long>::max(), "支付系统返回未知错误"},
      {R"({"errcode": 499})", base, 499, "支付系统返回未知错误"},
      {R"({"errcode": 404})", base, 404, "支付系统返回未知错误"},
      {R"({"errcode": 1})", base, 1, "支付系统返回未知错误"},
      {R"({"errcode": -1})", base, -1, "支付系统返回未知错误"},
      {R"({"errcode": 1.9})", base, 1, "支付系统返回未知错误"},
      {R"({"errcode": true})", base, 1, "支付系统返回未知错误"},
      {R"({"errcode": 1, "errmsg": "", "message": "m"})", base, 1, "m"},
      {R"({"errcode": 1, "errmsg": 42})", base, 1, "42"},
      {R"({"errcode": 1, "errmsg": "e", "message": "m"})", base, 1, "e"},
      {R"({"errcode": 1, "errmsg": 0, "message": null})", base, 1, "支付系统返回未知错误"},
      {R"({"data": {"d": 1}})", base, {}, "支付系统返回未知错误"},
      {R"({"errcode": null, "message": "n"})", base, {}, "n"},
      {R"({"errcode": "x1"})", base, {}, "支付系统返回未知错误"},
      {R"({"errcode": [0]})", base, {}, "支付系统返回未知错误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.envelope);
    Json envelope = platform::parse_json(c.envelope);
    Json data = envelope.contains("data") && envelope["data"].is_object() ? envelope["data"]
                                                                          : Json::object();
    if (c.kind == ok) {
      EXPECT_EQ(pt::unwrap_response(envelope), Json::parse(c.message));
      continue;
    }
    Caught e = catch_payment([&] { pt::unwrap_response(envelope); });
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.errcode, c.errcode);
    EXPECT_EQ(e.data, data);
  }
  EXPECT_THROW(pt::unwrap_response(Json::array()), platform::TypeError);
}

TEST(PayTransportErrors, FieldsAndData) {
  pt::PaymentError plain("m");
  EXPECT_STREQ(plain.what(), "m");
  EXPECT_FALSE(plain.errcode().has_value());
  EXPECT_EQ(plain.data(), Json::object());
  pt::PaymentServerError with("n", 5, Json{{"k", 1}});
  EXPECT_EQ(with.errcode(), 5);
  EXPECT_EQ(with.data(), (Json{{"k", 1}}));
  EXPECT_EQ(pt::PaymentAuthError("a", 1, Json::object()).data(), Json::object());
}

TEST_F(PayTransportTest, SignedQueryAndPayloadCarryTheSignedTimestamp) {
  Json payload = pt::auth_payload(Json{{"product_key", "p"}, {"sign", "old"}});
  ASSERT_TRUE(payload.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"product_key", "sign", "tokenid", "timestamp"}));
  EXPECT_EQ(payload["tokenid"], 7);
  ASSERT_TRUE(payload["timestamp"].is_number_float());
  EXPECT_EQ(payload["sign"], platform::md5_hex(std::string(kStoredToken) +
                                               platform::float_text(payload["timestamp"].get<double>())));
  EXPECT_EQ(pt::auth_query().size(), 3u);

  server_.on("GET", "/payments/orders/1", CannedReply{.body = R"({"errcode": 0})"});
  server_.on("POST", "/payments/orders/1/confirm", CannedReply{.body = R"({"errcode": 0})"});
  pt::get_json("/orders/1", std::nullopt, {.authenticated = true});
  pt::post_json("/orders/1/confirm", pt::auth_payload());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);

  const auto& get = requests[0];
  EXPECT_EQ(get.query.rfind("tokenid=7&timestamp=", 0), 0u) << get.query;
  std::string stamp = get.param("timestamp");
  ASSERT_NE(stamp.find('.'), std::string::npos);  // the float text, fraction included
  EXPECT_EQ(get.param("sign"), platform::md5_hex(std::string(kStoredToken) + stamp));

  Json body = platform::parse_json(requests[1].body);
  EXPECT_EQ(body["sign"], platform::md5_hex(std::string(kStoredToken) +
                                            platform::float_text(body["timestamp"].get<double>())));
  // The token itself never travels.
  for (const auto& request : requests) {
    EXPECT_EQ(request.target.find(kStoredToken), std::string::npos);
    EXPECT_EQ(request.body.find(kStoredToken), std::string::npos);
  }
}

// The service issued the token that signs a request and may quote it in its answer: no message
// holds it (secret-sign-in: 14 characters, masked wherever it stands).
TEST_F(PayTransportTest, MessagesQuotingTheSigningTokenMaskIt) {
  constexpr Kind base = Kind::base, auth = Kind::auth, server = Kind::server;
  const AnswerCase cases[] = {
      {401, R"({"detail": "token secret-sign-in rejected"})", auth, "支付 API 请求失败: token *** rejected"},
      {403, R"({"detail": [{"loc": ["secret-sign-in"]}]})", auth,
       R"(支付服务器 HTTP 错误: 403; {"detail": [{"loc": ["***"]}]})"},
      {500, "no secret-sign-in here", server, "支付服务器 HTTP 错误: 500; no *** here"},
      {200, R"({"errcode": 200104, "errmsg": "secret-sign-in"})", auth, "***"},
      {200, R"({"errcode": 7, "message": ["secret-sign-in", 1]})", base, "['***', 1]"},
  };
  for (const auto& c : cases) {
    server_.on("POST", "/payments/orders/1/confirm", CannedReply{.status = c.status, .body = c.body});
    Caught e = catch_payment([] { pt::unwrap_response(pt::post_json("/orders/1/confirm", pt::auth_payload())); });
    SCOPED_TRACE(c.body);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST_F(PayTransportTest, MissingTokenIsAnAuthErrorAndNothingIsSent) {
  std::filesystem::remove(dir_ / "auth" / "localStorage.json");
  // The browser sign-in cannot even start: its login page address cannot be built.
  env_.set("ZTR_WEB_APP_PAGE_ROOT", "http://[::1/a/");
  server_.on("GET", "/payments/orders/1", CannedReply{.body = R"({"errcode": 0})"});
  const std::function<void()> calls[] = {
      [] { pt::auth_payload(Json{{"a", 1}}); },
      [] { pt::get_json("/orders/1", std::nullopt, {.authenticated = true}); },
  };
  for (const auto& call : calls) {
    Caught e = catch_payment(call);
    EXPECT_EQ(e.kind, Kind::auth);
    EXPECT_EQ(e.errcode, 200101);
    EXPECT_EQ(e.message, "Zantaro 远程桌面登录失败：Invalid IPv6 URL");
    EXPECT_EQ(e.data, Json::object());
    EXPECT_TRUE(e.has_cause);
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(PayTransportTest, WrongArgumentKindsFailFirst) {
  EXPECT_THROW(pt::post_json("/x", Json()), platform::TypeError);
  EXPECT_THROW(pt::post_json("/x", Json::array()), platform::TypeError);
  EXPECT_THROW(pt::get_json("/x", Json("q"), {.authenticated = true}), platform::TypeError);
  EXPECT_THROW(pt::auth_payload(Json(1)), platform::TypeError);
  EXPECT_EQ(server_.request_count(), 0u);
}
