#include "ztr_vellum/account_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "ztr_desk_signin/proof_keys.hpp"
#include "ztr_vellum/token_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = ztr_vellum::platform;
namespace api = ztr_vellum::account_api;
using api::ZantaroTokenError;
using platform::Json;

constexpr const char* kNotAnObject = "Zantaro 登录信息为空或不是对象。";
constexpr const char* kBadTokenId = "Zantaro 登录信息缺少有效 tokenid。";
constexpr const char* kBadToken = "Zantaro 登录信息缺少有效 token。";

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ZantaroTokenError& e) {
    return e.what();
  }
  return "(no ZantaroTokenError)";
}

// =============================================================================================
// Token information and signatures.

TEST(TokenInfoTest, NormalisationTable) {
  struct Case {
    Json input;
    Json expected;       // null when an error is expected
    const char* error;
  };
  const Case cases[] = {
      {Json{{"tokenid", 7}, {"token", "t"}, {"uid", "u"}}, Json{{"tokenid", 7}, {"token", "t"}, {"uid", "u"}}, ""},
      {Json{{"uid", 1}, {"token", "t"}, {"tokenid", " 1_000 "}, {"x", 0}},
       Json{{"tokenid", 1000}, {"token", "t"}, {"uid", 1}}, ""},
      {Json{{"tokenid", "-12"}, {"token", " "}}, Json{{"tokenid", -12}, {"token", " "}, {"uid", ""}}, ""},
      {Json{{"tokenid", 12.9}, {"token", "t"}, {"uid", nullptr}}, Json{{"tokenid", 12}, {"token", "t"}, {"uid", nullptr}}, ""},
      {Json{{"tokenid", -3.7}, {"token", "t"}}, Json{{"tokenid", -3}, {"token", "t"}, {"uid", ""}}, ""},
      {Json{{"tokenid", true}, {"token", "t"}}, Json{{"tokenid", 1}, {"token", "t"}, {"uid", ""}}, ""},
      {Json{{"other", 1}, {"token", {{"tokenid", 5}, {"token", "inner"}, {"uid", "iu"}}}},
       Json{{"tokenid", 5}, {"token", "inner"}, {"uid", "iu"}}, ""},
      {Json(nullptr), Json(), kNotAnObject},
      {Json::array(), Json(), kNotAnObject},
      {Json("t"), Json(), kNotAnObject},
      {Json{{"token", "t"}}, Json(), kBadTokenId},
      {Json{{"tokenid", "1.0"}, {"token", "t"}}, Json(), kBadTokenId},
      {Json{{"tokenid", ""}, {"token", "t"}}, Json(), kBadTokenId},
      {Json{{"tokenid", "1e3"}, {"token", "t"}}, Json(), kBadTokenId},
      {Json{{"tokenid", "0x10"}, {"token", "t"}}, Json(), kBadTokenId},
      {Json{{"tokenid", "1__0"}, {"token", "t"}}, Json(), kBadTokenId},
      {Json{{"tokenid", "99999999999999999999"}, {"token", "t"}}, Json(), kBadTokenId},
      {Json{{"tokenid", platform::parse_json("99999999999999999999")}, {"token", "t"}}, Json(), kBadTokenId},
      {Json{{"tokenid", nullptr}, {"token", "t"}}, Json(), kBadTokenId},
      {Json{{"tokenid", Json::array()}, {"token", "t"}}, Json(), kBadTokenId},
      {Json{{"tokenid", "x"}, {"token", 5}}, Json(), kBadTokenId},
      {Json{{"tokenid", 1}, {"token", 5}}, Json(), kBadToken},
      {Json{{"tokenid", 1}, {"token", ""}}, Json(), kBadToken},
      {Json{{"tokenid", 1}}, Json(), kBadToken},
  };
  for (const Case& c : cases) {
    if (c.expected.is_null()) {
      EXPECT_EQ(error_of([&] { api::detail::_normalize_token_info(c.input); }), c.error) << c.input.dump();
    } else {
      Json got = api::detail::_normalize_token_info(c.input);
      EXPECT_EQ(got, c.expected) << c.input.dump();
      EXPECT_EQ(got.begin().key(), "tokenid");
    }
  }
  // The conversion failure is kept as the cause.
  try {
    api::detail::_normalize_token_info(Json{{"tokenid", "1.5"}, {"token", "t"}});
  } catch (const ZantaroTokenError& e) {
    EXPECT_TRUE(e.cause());
  }
}

TEST(SignDataTest, SignatureCoversTheWrittenTimestampText) {
  struct Case {
    std::string token;
    double timestamp;
    const char* text;
    const char* sign;
  };
  const Case cases[] = {
      {"secret-t", 1718000000.0, "1718000000.0", "20adda9f3ef6e7752783a7fb1927be95"},
      {"tok-", 1718000000.5, "1718000000.5", "032f54ea0d7d861a23a27fd914c3af8f"},
      {"abc", 1718000000.25, "1718000000.25", "ae33d833c36f0bd5265d9e7b8bf51f6e"},
      {"abc", 1718275462.846717, "1718275462.846717", nullptr},
      {"abc", 1718823081.0381021, "1718823081.0381021", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::detail::timestamp_text(c.timestamp), c.text);
    Json signed_fields =
        api::detail::sign_data_at(Json{{"q", "x"}}, Json{{"tokenid", "9"}, {"token", c.token}}, c.timestamp);
    std::string expected_sign = c.sign ? c.sign : platform::md5_hex(c.token + c.text);
    EXPECT_EQ(signed_fields["sign"], expected_sign) << c.text;
    EXPECT_EQ(signed_fields["tokenid"], 9);
    // A JSON body and a query carry exactly the signed text.
    EXPECT_NE(platform::dump_one_line(signed_fields).find(std::string("\"timestamp\": ") + c.text + ","),
              std::string::npos);
  }
}

TEST(SignDataTest, FieldOrderAndCopies) {
  Json token{{"tokenid", 3}, {"token", "t"}};
  Json none = api::sign_data(std::nullopt, token);
  std::vector<std::string> keys;
  for (const auto& item : none.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tokenid", "timestamp", "sign"}));
  EXPECT_TRUE(none["timestamp"].is_number_float());
  EXPECT_EQ(none["sign"], platform::md5_hex("t" + api::detail::timestamp_text(none["timestamp"].get<double>())));

  Json data{{"a", 1}, {"b", 2}};
  Json two = api::sign_data(data, token);
  keys.clear();
  for (const auto& item : two.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "tokenid", "timestamp", "sign"}));
  EXPECT_EQ(data, (Json{{"a", 1}, {"b", 2}}));

  Json with_sign = api::sign_data(Json{{"sign", "old"}, {"z", 0}}, token);
  keys.clear();
  for (const auto& item : with_sign.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sign", "z", "tokenid", "timestamp"}));
  EXPECT_NE(with_sign["sign"], "old");

  Json nested = api::sign_data(std::nullopt, Json{{"token", {{"tokenid", "11"}, {"token", "in"}}}});
  EXPECT_EQ(nested["tokenid"], 11);
  EXPECT_EQ(nested["sign"], platform::md5_hex("in" + api::detail::timestamp_text(nested["timestamp"].get<double>())));

  EXPECT_EQ(error_of([&] { api::sign_data(Json{{"a", 1}}, Json{{"tokenid", 1}, {"token", ""}}); }), kBadToken);
}

// =============================================================================================
// Getting the token: stored, or through one browser sign-in.

// The web application and the services on one loopback fake: a login page that signs the user
// in at once, the token endpoint (checking the proof key), the success page, and the
// consumption service's balance (checking the signature).
class FakeServices {
 public:
  explicit FakeServices(fs::path snapshot) : snapshot_(std::move(snapshot)) {
    server.on("GET", "/a/desktop-login/", [this](const zt_test::RecordedRequest& r) {
      std::lock_guard lock(mutex);
      challenge = r.param("code_challenge");
      redirect_uri = r.param("redirect_uri");
      ++login_pages;
      zt_test::CannedReply reply;
      reply.status = 302;
      reply.content_type = "text/html";
      reply.headers = {{"Location", redirect_uri + "?" +
                                        platform::encode_query({{"code", "c-1"}, {"state", r.param("state")}})}};
      return reply;
    });
    server.on("POST", "/auth/desktop/token", [this](const zt_test::RecordedRequest& r) {
      Json body = platform::parse_json(r.body);
      std::lock_guard lock(mutex);
      snapshot_at_exchange = read_snapshot();
      if (token_status != 200) return zt_test::CannedReply{token_status, R"({"errmsg": "down"})"};
      bool ok = body["code"] == "c-1" &&
                ztr_desk_signin::proof_keys::detail::challenge_for(body["code_verifier"].get<std::string>()) == challenge;
      if (!ok) return zt_test::CannedReply{400, R"({"errmsg": "invalid_grant"})"};
      return zt_test::CannedReply{200, R"({"errcode": 0, "data": {"tokenid": "42", "token": "tok-9", "uid": 77}})"};
    });
    server.on("GET", "/a/vellum-product/", zt_test::CannedReply{200, "<p>ok</p>", "text/html"});
    server.on("GET", "/consumption/accounts/translator_chars/balance", [this](const zt_test::RecordedRequest& r) {
      std::lock_guard lock(mutex);
      snapshot_at_balance = read_snapshot();
      balance_signature_ok = r.param("tokenid") == "42" &&
                             r.param("sign") == platform::md5_hex("tok-9" + r.param("timestamp"));
      return zt_test::CannedReply{200, R"({"errcode": 0, "data": {"available_amount": 1234}})"};
    });
  }
  Json read_snapshot() const {
    try {
      return platform::parse_json(zt_test::slurp(snapshot_));
    } catch (...) {
      return Json();
    }
  }
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  Json login_kwargs() const {
    return Json{{"login_page_url", server.base_url() + "/a/desktop-login/"},
                {"success_redirect_url", server.base_url() + "/a/vellum-product/?v=login-success"}};
  }

  zt_test::FakeHttpServer server;
  std::mutex mutex;
  std::string challenge, redirect_uri;
  int login_pages = 0;
  int token_status = 200;
  Json snapshot_at_exchange, snapshot_at_balance;
  bool balance_signature_ok = false;

 private:
  fs::path snapshot_;
};

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ZT_API_BASE_URL", services_.server.base_url());
  }
  fs::path token_file() const { return auth_ / "localStorage.json"; }
  Json stored() const {
    return ztr_vellum::wx_qr_login::TokenStore(
               ztr_vellum::wx_qr_login::TokenStoreOptions{.token_dir = auth_.path().string()})
        .load_all();
  }
  api::TokenOptions signing_in() const {
    api::TokenOptions options;
    options.login_kwargs = services_.login_kwargs();
    return options;
  }

  zt_test::TempDir config_{"cfg"};
  zt_test::TempDir auth_{"auth"};
  zt_test::TempDir data_{"data"};
  zt_test::ScopedEnv env_{{"ZT_CONFIG_DIR", config_.path().string()},
                          {"ZT_AUTH_ROOT", auth_.path().string()},
                          {"ZT_CONFIG_DATA_ROOT", data_.path().string()},
                          {"ZT_APP_NAME", std::nullopt},
                          {"ZT_TRANSLATOR_QUOTA_ENABLE", std::nullopt},
                          {"ZTR_DESKTOP_CLIENT_ID", std::nullopt},
                          {"BROWSER", zt_test::built_program("ztr_vellum/fake_browser").string()}};
  FakeServices services_{data_ / "account-info.json"};
};

TEST_F(TokenTest, StoredTokenAndReadErrors) {
  EXPECT_EQ(error_of([] { api::get_zantaro_token(""); }), "appname 为必选参数，且不能为空。");

  api::TokenOptions stored_only;
  stored_only.auto_login = false;
  std::size_t locks = api::detail::_login_lock_count();
  EXPECT_EQ(error_of([&] { api::get_zantaro_token("Zantaro", stored_only); }), kNotAnObject);
  EXPECT_EQ(api::detail::_login_lock_count(), locks);  // no lock for a read that may not sign in

  zt_test::TempDir other("elsewhere");
  ztr_vellum::wx_qr_login::TokenStore(
      ztr_vellum::wx_qr_login::TokenStoreOptions{.token_dir = other.path().string()})
      .save_all(Json{{"__IfcmmfsWwgwe__", {{"token", {{"tokenid", 8}, {"token", "nested"}, {"uid", "n"}}}}}});
  // A given directory is used as it is; any application name reaches the same file.
  stored_only.token_dir = other.path().string();
  EXPECT_EQ(api::get_zantaro_token("  ", stored_only), (Json{{"tokenid", 8}, {"token", "nested"}, {"uid", "n"}}));

  env_.set("ZT_AUTH_ROOT", other.path().string());
  stored_only.token_dir.reset();
  EXPECT_EQ(api::get_zantaro_token("Another", stored_only)["token"], "nested");
  EXPECT_EQ(services_.server.request_count(), 0u);
}

TEST_F(TokenTest, LoginOptionsThatCannotApply) {
  api::TokenOptions options = signing_in();
  options.login_kwargs->update(Json{{"token_dir", "/x"}, {"appname", "a"}});
  EXPECT_EQ(error_of([&] { api::get_zantaro_token("Zantaro", options); }),
            "登录配置不能覆盖 token 存储参数：appname, token_dir");

  // Options that are no map are refused as they are, not as a failed sign-in.
  options = signing_in();
  options.login_kwargs = Json::array({"login_page_url"});
  EXPECT_THROW(api::get_zantaro_token("Zantaro", options), platform::TypeError);

  options = signing_in();
  (*options.login_kwargs)["callback_path"] = "/other";
  EXPECT_EQ(error_of([&] { api::get_zantaro_token("Zantaro", options); }),
            "Zantaro 远程桌面登录失败：DesktopLogin() got an unexpected keyword argument 'callback_path'");
  EXPECT_EQ(services_.server.request_count(), 0u);

  // "timeout" in the options wins over login_timeout.
  options = signing_in();
  (*options.login_kwargs)["timeout"] = 1;
  options.login_timeout = 500;
  options.login_hooks.browser_opener = [](const std::string&) { return true; };
  EXPECT_EQ(error_of([&] { api::get_zantaro_token("Zantaro", options); }),
            "Zantaro 远程桌面登录失败：The browser sign-in timed out after 1 seconds.");
}

TEST_F(TokenTest, BrowserSignInSavesTheTokenThatSignedRequestsUse) {
  ztr_vellum::wx_qr_login::TokenStore(
      ztr_vellum::wx_qr_login::TokenStoreOptions{.token_dir = auth_.path().string()})
      .save_all(Json{{"panel", {{"keep", true}}}});

  // A token saver among the options (here: none) is replaced; the token still reaches the file.
  api::TokenOptions own_saver = signing_in();
  (*own_saver.login_kwargs)["token_saver"] = nullptr;
  Json info = api::get_zantaro_token("Zantaro", own_saver);
  EXPECT_EQ(info, (Json{{"tokenid", 42}, {"token", "tok-9"}, {"uid", 77}}));
  EXPECT_EQ(services_.login_pages, 1);
  // The token file holds the normalised entry beside the other writer's member.
  EXPECT_EQ(stored(), (Json{{"panel", {{"keep", true}}}, {"__IfcmmfsWwgwe__", {{"tokenid", 42}, {"token", "tok-9"}, {"uid", 77}}}}));

  // The stages the panel saw: confirming while the code was exchanged, quota loading while the
  // balance was read (by a signed request that used the new token), then the refreshed record.
  EXPECT_EQ(services_.snapshot_at_exchange["status"], "login_confirming");
  EXPECT_EQ(services_.snapshot_at_exchange["logged_in"], false);
  EXPECT_EQ(services_.snapshot_at_balance["status"], "quota_loading");
  EXPECT_EQ(services_.snapshot_at_balance["logged_in"], true);
  EXPECT_EQ(services_.snapshot_at_balance["uid"], "77");
  EXPECT_TRUE(services_.balance_signature_ok);
  Json final_snapshot = services_.read_snapshot();
  EXPECT_EQ(final_snapshot["status"], "");
  EXPECT_EQ(final_snapshot["logged_in"], true);
  EXPECT_EQ(final_snapshot["available_chars"], 1234);

  // The next call finds the token in the file.
  EXPECT_EQ(api::get_zantaro_token("Zantaro", signing_in()), info);
  EXPECT_EQ(services_.login_pages, 1);

  Json signed_fields = api::sign_data(Json{{"q", 1}}, info);
  EXPECT_EQ(signed_fields["sign"],
            platform::md5_hex("tok-9" + api::detail::timestamp_text(signed_fields["timestamp"].get<double>())));
}

TEST_F(TokenTest, FailedSignInKeepsTheLastStage) {
  services_.token_status = 503;
  std::string error = error_of([&] { api::get_zantaro_token("Zantaro", signing_in()); });
  EXPECT_EQ(error, "Zantaro 远程桌面登录失败：The token endpoint answered HTTP 503: down");
  EXPECT_EQ(services_.read_snapshot()["status"], "login_confirming");
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(error.find("c-1"), std::string::npos);  // no code in the message

  // An own authorisation callback replaces the stage note.
  zt_test::TempDir fresh("fresh");
  env_.set("ZT_CONFIG_DATA_ROOT", fresh.path().string());
  api::TokenOptions options = signing_in();
  int own = 0;
  options.login_hooks.on_authorization_received = [&] { ++own; };
  error_of([&] { api::get_zantaro_token("Zantaro", options); });
  EXPECT_EQ(own, 1);
  EXPECT_FALSE(fs::exists(fresh / "account-info.json"));
}

TEST_F(TokenTest, SignInResultWithoutTokenIdIsTheTokenIdError) {
  services_.server.on("POST", "/auth/desktop/token",
                      zt_test::CannedReply{200, R"({"errcode": 0, "data": {"tokenid": "x1", "token": "t"}})"});
  EXPECT_EQ(error_of([&] { api::get_zantaro_token("Zantaro", signing_in()); }), kBadTokenId);
}

TEST_F(TokenTest, ReentryOnTheSameThreadFailsInsteadOfWaiting) {
  api::TokenOptions options = signing_in();
  std::string inner_error;
  options.login_hooks.on_authorization_received = [&] {
    // A callback that needs a signed request of its own before the token is saved.
    inner_error = error_of([&] { api::get_zantaro_token("Zantaro", signing_in()); });
  };
  Json info = api::get_zantaro_token("Zantaro", options);
  EXPECT_EQ(inner_error, kNotAnObject);
  EXPECT_EQ(info["token"], "tok-9");
}

TEST_F(TokenTest, ConcurrentCallersShareOneSignIn) {
  std::atomic<int> opened{0};
  std::thread second;
  std::vector<Json> results(2);
  api::TokenOptions options = signing_in();
  options.login_hooks.browser_opener = [&](const std::string& url) {
    if (opened++ == 0) {
      // The first sign-in holds the lock: the second caller finds no token and has to wait.
      second = std::thread([&] {
        try {
          results[1] = api::get_zantaro_token("Zantaro", signing_in());
        } catch (const std::exception& e) {
          results[1] = e.what();
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return ztr_vellum::platform::open_browser(url);
  };
  results[0] = api::get_zantaro_token("Zantaro", options);
  second.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(services_.login_pages, 1);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[1]["token"], "tok-9");
}

}  // namespace
