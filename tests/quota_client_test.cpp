#include "ztr_vellum/quota_client.hpp"

#include <limits>
#include <string>
#include <vector>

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

namespace qc = ztr_vellum::quota_client;
namespace platform = ztr_vellum::platform;
using platform::Json;
using zt_test::CannedReply;

namespace {

constexpr const char* kStoredToken = "secret-sign-in";
constexpr const char* kOk = R"({"errcode": 0, "data": {"available_amount": 5}})";

class QuotaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ZT_CONFIG_DIR", (dir_ / "settings").string());
    env_.set("ZT_API_BASE_URL", server_.base_url() + "/");
    env_.set("ZT_AUTH_ROOT", (dir_ / "auth").string());
    for (const char* name : {"ZT_TRANSLATOR_API_URL", "ZT_CLIENT_V5_PUBLIC_KEY", "ZT_API_KEY",
                             "ZT_APP_API_KEY", "ZT_TRANSLATOR_QUOTA_TIMEOUT",
                             "ZT_TRANSLATOR_QUOTA_ENABLE", "ZT_APP_NAME"}) {
      env_.unset(name);
    }
  }
  void store_token() {
    zt_test::write_token_file(dir_ / "auth", kStoredToken);
  }

  zt_test::TempDir dir_;
  zt_test::FakeHttpServer server_;
  zt_test::ScopedEnv env_;
};

enum class Kind { none, base, auth, server, other };
struct Caught {
  Kind kind = Kind::none;
  std::string message;
  std::optional<long long> errcode;
};

template <class F>
Caught catch_consumption(F&& call) {
  Caught out;
  try {
    call();
  } catch (const qc::ConsumptionError& e) {
    out.kind = dynamic_cast<const qc::ConsumptionAuthError*>(&e)     ? Kind::auth
               : dynamic_cast<const qc::ConsumptionServerError*>(&e) ? Kind::server
                                                                     : Kind::base;
    out.message = e.message();
    out.errcode = e.errcode();
  } catch (const std::exception& e) {
    out.kind = Kind::other;
    out.message = e.what();
  }
  return out;
}

std::vector<std::string> query_names(const std::string& query) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    auto part = query.substr(start, end - start);
    names.push_back(part.substr(0, part.find('=')));
    start = end + 1;
  }
  return names;
}

}  // namespace

TEST_F(QuotaClientTest, SwitchTable) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  } cases[] = {
      {std::nullopt, true}, {" Off ", false}, {"0", false},        {"FALSE", false},
      {"no", false},        {"", true},       {"2", true},         {"disabled", true},
      {"none", true},       {"1", true},      {"\toff\n", false},
  };
  for (const auto& c : cases) {
    if (c.value) {
      env_.set("ZT_TRANSLATOR_QUOTA_ENABLE", *c.value);
    } else {
      env_.unset("ZT_TRANSLATOR_QUOTA_ENABLE");
    }
    EXPECT_EQ(qc::is_consumption_enabled(), c.enabled) << c.value.value_or("<unset>");
  }
}

TEST_F(QuotaClientTest, SwitchedOffAnswersWithoutTokenOrRequest) {
  env_.set("ZT_TRANSLATOR_QUOTA_ENABLE", "off");
  EXPECT_EQ(qc::get_translator_balance().dump(),
            R"({"quota_enabled":false,"resource_key":"translator_chars","available_chars":null,"reserved_chars":null})");
  EXPECT_EQ(qc::get_consumption_balance("k").dump(), R"({"quota_enabled":false,"resource_key":"k"})");
  EXPECT_EQ(qc::get_consumption_ledger("k", {.limit = 3}).dump(),
            R"({"resource_key":"k","items":[],"next_cursor":""})");
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(QuotaClientTest, BalanceRequestIsSignedAndPathEncoded) {
  store_token();
  env_.set("ZT_API_KEY", " key-9 ");
  server_.on("GET", "/consumption/accounts/a/b c/balance", CannedReply{.body = kOk});
  EXPECT_EQ(qc::get_consumption_balance("a/b c"), (Json{{"available_amount", 5}}));

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.target.rfind("/consumption/accounts/a%2Fb%20c/balance?tokenid=7&timestamp=", 0), 0u)
      << r.target;
  EXPECT_EQ(query_names(r.query), (std::vector<std::string>{"tokenid", "timestamp", "sign"}));
  EXPECT_EQ(r.param("sign"), platform::md5_hex(kStoredToken + r.param("timestamp")));
  EXPECT_EQ(r.header("X-API-Key"), "key-9");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.target.find(kStoredToken), std::string::npos);
}

TEST_F(QuotaClientTest, LedgerQueryOrderAndLimitClamp) {
  store_token();
  Json page = Json::parse(R"({"items": [{"id": 1}], "next_cursor": "c2", "extra": true})");
  server_.on("GET", "/consumption/ledger",
             CannedReply{.body = Json{{"errcode", 0}, {"data", page}}.dump()});
  struct Case {
    std::optional<double> limit;
    std::string sent;
  } cases[] = {{std::nullopt, "20"}, {0, "1"}, {-4, "1"}, {101, "100"}, {2.9, "2"}, {-0.5, "1"}};
  for (const auto& c : cases) {
    qc::LedgerOptions options;
    if (c.limit) options.limit = *c.limit;
    EXPECT_EQ(qc::get_consumption_ledger("k x", options), page);
    EXPECT_EQ(server_.requests().back().param("limit"), c.sent);
  }
  auto last = server_.requests().back();
  EXPECT_EQ(query_names(last.query),
            (std::vector<std::string>{"resource_key", "limit", "cursor", "tokenid", "timestamp",
                                      "sign"}));
  EXPECT_EQ(last.query.rfind("resource_key=k+x&limit=1&cursor=&tokenid=7&", 0), 0u) << last.query;
  qc::get_consumption_ledger("k", {.cursor = "next one"});
  EXPECT_EQ(server_.requests().back().param("cursor"), "next one");
}

TEST_F(QuotaClientTest, UrlAlwaysHasQuestionMark) {
  std::string base = server_.base_url() + "/consumption";
  EXPECT_EQ(qc::detail::_request_url("/ledger", Json::object()), base + "/ledger?");
  EXPECT_EQ(qc::detail::_request_url("/ledger", Json{{"a", 1}}), base + "/ledger?a=1");
  EXPECT_THROW(qc::detail::_request_url("/ledger", Json()), platform::TypeError);
}

TEST_F(QuotaClientTest, TimeoutSetting) {
  env_.set("ZT_TRANSLATOR_QUOTA_TIMEOUT", "2.5");
  EXPECT_EQ(qc::detail::_timeout_seconds(), 2.5);
  env_.set("ZT_TRANSLATOR_QUOTA_TIMEOUT", "0.2");
  EXPECT_EQ(qc::detail::_timeout_seconds(), 1.0);
  env_.set("ZT_PAYMENT_API_TIMEOUT", "7");  // the other service's setting is not read
  env_.unset("ZT_TRANSLATOR_QUOTA_TIMEOUT");
  EXPECT_EQ(qc::detail::_timeout_seconds(), 10.0);
}

TEST(QuotaClientFormat, ValidationListsAndTextDetails) {
  auto item = [](const char* loc, const char* msg) {
    return std::string(R"({"loc": )") + loc + R"(, "msg": )" + msg + "}";
  };
  std::string seven = "[";
  for (int i = 1; i <= 7; ++i) {
    if (i > 1) seven += ", ";
    seven += item(("[\"f" + std::to_string(i) + "\"]").c_str(), "\"bad\"");
  }
  seven += "]";
  std::string not_objects = R"([1, "a", null, [], true, {"loc": ["late"], "msg": "m"}])";
  std::string empties = R"([{"loc": [], "msg": ""}, {"msg": null}, {"loc": [], "msg": 0}])";
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"detail": [{"loc": ["body", "limit"], "msg": "x"}]})",
       "消费 API 请求校验失败: body.limit: x"},
      {R"({"detail": )" + seven + "}",
       "消费 API 请求校验失败: f1: bad; f2: bad; f3: bad; f4: bad; f5: bad"},
      {R"({"detail": )" + not_objects + "}", "消费服务器 HTTP 错误: 422; {\"detail\": " +
                                               not_objects + "}"},
      {R"({"detail": )" + empties + "}", "消费服务器 HTTP 错误: 422; {\"detail\": " + empties + "}"},
      {R"({"detail": [{"loc": ["query", 0]}]})", "消费 API 请求校验失败: query.0"},
      {R"({"detail": [{"loc": [], "msg": "x"}]})", "消费 API 请求校验失败: x"},
      {R"({"detail": [{"msg": "only"}, 3, {"loc": ["a"], "msg": 2}]})",
       "消费 API 请求校验失败: only; a: 2"},
      {R"({"detail": "plain text "})", "消费 API 请求失败: plain text "},
      {R"({"detail": ""})", "消费服务器 HTTP 错误: 422; {\"detail\": \"\"}"},
      {R"(["detail"])", "消费服务器 HTTP 错误: 422; [\"detail\"]"},
      {"not json", "消费服务器 HTTP 错误: 422; not json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qc::detail::_format_http_error(422, c.body), c.message) << c.body;
  }
}

TEST_F(QuotaClientTest, HttpAndEnvelopeErrorsAreConsumptionErrors) {
  store_token();
  const std::string path = "/consumption/accounts/translator_chars/balance";
  struct Case {
    int status;
    std::string body;
    Kind kind;
    std::optional<long long> errcode;
    std::string message;
  } cases[] = {
      {401, R"({"detail": "expired"})", Kind::auth, 401, "消费 API 请求失败: expired"},
      {422, R"({"detail": [{"loc": ["body", "limit"], "msg": "x"}]})", Kind::base, 422,
       "消费 API 请求校验失败: body.limit: x"},
      {500, "", Kind::server, 500, "消费服务器 HTTP 错误: 500; "},
      {200, "[]", Kind::server, std::nullopt, "消费服务器返回根节点不是对象。"},
      {200, "{", Kind::server, std::nullopt, "消费服务器返回的 JSON 格式无效。"},
      {200, R"({"errcode": 200103, "errmsg": "sign"})", Kind::auth, 200103, "sign"},
      {200, R"({"errcode": 200201})", Kind::server, 200201, "消费系统返回未知错误"},
      {200, R"({"errcode": "abc", "message": "m"})", Kind::base, std::nullopt, "m"},
      {200, "{\"errcode\": 3" + std::string(399, '0') + "}", Kind::server,
       std::numeric_limits<long long>::max(), "消费系统返回未知错误"},
  };
  for (const auto& c : cases) {
    server_.on("GET", path, CannedReply{.status = c.status, .body = c.body});
    Caught e = catch_consumption([] { qc::get_translator_balance(); });
    SCOPED_TRACE(c.body);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.errcode, c.errcode);
    EXPECT_EQ(e.message, c.message);
  }

  env_.set("ZT_API_BASE_URL", "http://127.0.0.1:" + std::to_string(zt_test::unused_local_port()));
  Caught refused = catch_consumption([] { qc::get_translator_balance(); });
  EXPECT_EQ(refused.kind, Kind::server);
  EXPECT_EQ(refused.message.rfind("消费服务器连接失败: ", 0), 0u) << refused.message;
  EXPECT_EQ(refused.message.find(kStoredToken), std::string::npos);

  env_.set("ZT_API_BASE_URL", server_.base_url());
  env_.set("ZT_TRANSLATOR_QUOTA_TIMEOUT", "1");
  server_.on("GET", path, CannedReply{.body = kOk, .delay_seconds = 3});
  Caught slow = catch_consumption([] { qc::get_translator_balance(); });
  EXPECT_EQ(slow.kind, Kind::server);
  EXPECT_EQ(slow.message, "消费服务器请求超时。");
}

TEST_F(QuotaClientTest, MessagesQuotingTheSigningTokenMaskIt) {
  store_token();
  const std::string path = "/consumption/accounts/translator_chars/balance";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"detail": [{"loc": ["query", "secret-sign-in"], "msg": "secret-sign-in is old"}]})",
       "消费 API 请求校验失败: query.***: *** is old"},
      {R"({"detail": "secret-sign-in"})", "消费 API 请求失败: ***"},
  };
  for (const auto& [body, message] : cases) {
    server_.on("GET", path, CannedReply{.status = 401, .body = body});
    EXPECT_EQ(catch_consumption([] { qc::get_translator_balance(); }).message, message) << body;
  }
}

TEST(QuotaClientNormalize, PresenceDecidesNeverValue) {
  struct Case {
    std::string data;
    std::string record;
  } cases[] = {
      {R"({"available_amount": 0, "details": {"available_chars": 9}})",
       R"({"available_amount":0,"details":{"available_chars":9},"quota_enabled":true,"available_chars":0,"reserved_chars":null})"},
      {R"({"quota_enabled": null})",
       R"({"quota_enabled":null,"available_chars":null,"reserved_chars":null})"},
      {R"({"details": [1], "reserved_amount": 4})",
       R"({"details":[1],"reserved_amount":4,"quota_enabled":true,"available_chars":null,"reserved_chars":4})"},
      {R"({"available_chars": 5})",
       R"({"available_chars":null,"quota_enabled":true,"reserved_chars":null})"},
      {R"({"uid": "", "details": {"uid": "u9", "total_chars": 10, "used_chars": 3, "quota_enabled": false, "reserved_chars": 2}})",
       R"({"uid":"","details":{"uid":"u9","total_chars":10,"used_chars":3,"quota_enabled":false,"reserved_chars":2},"quota_enabled":false,"available_chars":null,"reserved_chars":2,"total_chars":10,"used_chars":3})"},
      {R"({"resource_key": "translator_chars", "available_amount": 77, "details": {"uid": 5}})",
       R"({"resource_key":"translator_chars","available_amount":77,"details":{"uid":5},"quota_enabled":true,"available_chars":77,"reserved_chars":null,"uid":5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qc::normalize_translator_balance(Json::parse(c.data)).dump(), c.record) << c.data;
  }
  EXPECT_THROW(qc::normalize_translator_balance(Json::array()), platform::TypeError);
}

TEST_F(QuotaClientTest, MissingTokenIsAnAuthErrorAndNothingIsSent) {
  // No token stored, and a browser sign-in that cannot even start.
  env_.set("ZTR_WEB_APP_PAGE_ROOT", "http://[::1/a/");
  Caught e = catch_consumption([] { qc::get_translator_balance(); });
  EXPECT_EQ(e.kind, Kind::auth);
  EXPECT_EQ(e.errcode, 200101);
  EXPECT_EQ(e.message, "Zantaro 远程桌面登录失败：Invalid IPv6 URL");
  EXPECT_EQ(server_.request_count(), 0u);
}

// "." and ".." would be resolved by the HTTP client into another endpoint of the service
// ("/consumption/accounts/../balance" is "/consumption/balance"): refused before anything is
// signed or sent. Other dotted keys are ordinary keys.
TEST_F(QuotaClientTest, DotSegmentKeysAreRefusedBeforeSigning) {
  for (const char* key : {".", ".."}) {
    Caught e = catch_consumption([&] { qc::get_consumption_balance(key); });
    EXPECT_EQ(e.kind, Kind::base) << key;
    EXPECT_EQ(e.message, "资源键无效。") << key;
  }
  EXPECT_EQ(server_.request_count(), 0u);

  store_token();
  server_.on("GET", "/consumption/accounts/.../balance", CannedReply{.body = kOk});
  EXPECT_EQ(qc::get_consumption_balance("..."), (Json{{"available_amount", 5}}));
}

TEST_F(QuotaClientTest, TranslatorBalanceIsNormalised) {
  store_token();
  server_.on("GET", "/consumption/accounts/translator_chars/balance",
             CannedReply{.body = R"({"errcode": 0, "data": {"available_amount": 12, "details": {"uid": "u1"}}})"});
  Json record = qc::get_translator_balance();
  EXPECT_EQ(record["available_chars"], 12);
  EXPECT_EQ(record["uid"], "u1");
  EXPECT_EQ(record["quota_enabled"], true);

  // A balance beyond 64 bits keeps its digits.
  server_.on("GET", "/consumption/accounts/translator_chars/balance",
             CannedReply{.body = R"({"errcode": 0, "data": {"available_amount": 123456789012345678901234567890}})"});
  record = qc::get_translator_balance();
  EXPECT_EQ(platform::text_form(record["available_chars"]), "123456789012345678901234567890");
}
