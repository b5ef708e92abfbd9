#include "ztr_vellum/wx_qr_login.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/panel_instance.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/skips.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/threads.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ztr_vellum::wx_qr_login;
using ztr_vellum::platform::Json;
using ztr_vellum::platform::parse_json;

const std::string kApiPath = "/server-ver2.0/open-1.0/user/user/wx_code_login";

// ---- raw HTTP over loopback -------------------------------------------------------------------

using zt_test::connect_to;
using zt_test::raw_exchange;

struct Reply {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "<none>";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

Reply parse_reply(const std::string& raw) {
  Reply r;
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.status_line = raw;
    return r;
  }
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  std::size_t pos = head.find("\r\n");
  r.status_line = head.substr(0, pos);
  while (pos != std::string::npos) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
    const std::size_t colon = line.find(": ");
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = next;
  }
  return r;
}

Reply get(int port, const std::string& target) {
  return parse_reply(raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
}

Reply post(int port, const std::string& target, const std::string& body,
           const std::string& content_type = "application/json",
           const std::string& extra_headers = "") {
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!content_type.empty()) request += "Content-Type: " + content_type + "\r\n";
  request += extra_headers;
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return parse_reply(raw_exchange(port, request));
}

// Ids of this process's threads named like the serving thread (as the system keeps the name:
// Linux keeps 15 bytes of it, and threads started by it inherit it).
std::set<std::string> serving_threads() {
  std::set<std::string> ids;
  for (const auto& thread : zt_test::thread_names()) {
    if (thread.name == zt_test::kept_thread_name("WxLocalHttpLoginServer")) ids.insert(thread.id);
  }
  return ids;
}

// ---- a wait running on a thread of its own ----------------------------------------------------

std::shared_ptr<WxLoginConfig> quiet_config() {
  auto cfg = std::make_shared<WxLoginConfig>();
  cfg->open_browser = false;
  cfg->done_page_wait_seconds = 0.3;
  cfg->done_page_keepalive_seconds = 0.0;
  return cfg;
}

class RunningWait {
 public:
  RunningWait(WxLocalHttpLogin& session, std::string mode = "code", std::int64_t timeout = 60) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    std::future<std::string> url = promise->get_future();
    set_login_page_callback([promise, once](const std::string& u) {
      if (!once->exchange(true)) promise->set_value(u);
    });
    result_ = std::async(std::launch::async,
                         [&session, mode, timeout] { return session.login(mode, timeout); });
    if (url.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
      url_ = url.get();
      const std::size_t colon = url_.rfind(':');
      port_ = std::stoi(url_.substr(colon + 1));
    }
    set_login_page_callback(nullptr);
  }
  ~RunningWait() {
    if (result_.valid()) result_.wait();
  }
  int port() const { return port_; }
  const std::string& url() const { return url_; }
  WxLoginResult result() { return result_.get(); }

 private:
  std::future<WxLoginResult> result_;
  std::string url_;
  int port_ = 0;
};

const std::string kRightState = "\"state\": \"wx-code-login\"";

// ---- records and options ----------------------------------------------------------------------

TEST(WxQrLoginRecords, OptionsAreAppliedInOrderAndUnknownNamesFail) {
  WxLocalHttpLogin plain(nullptr, {{"port", std::int64_t{8123}}});
  EXPECT_EQ(plain.config().port, 8123);
  EXPECT_EQ(plain.config().state, "wx-code-login");
  EXPECT_EQ(plain.config().appname, "Zantaro-app-token");
  EXPECT_EQ(plain.token_store().path().filename(), "localStorage.json");
  EXPECT_EQ(plain.token_store().path().parent_path().filename(), "Zantaro-app-token");

  auto shared = std::make_shared<WxLoginConfig>();
  try {
    WxLocalHttpLogin bad(shared, {{"state", "s-1"}, {"stat", "x"}, {"host", "::1"}});
    FAIL() << "an unknown option was accepted";
  } catch (const ztr_vellum::platform::TypeError& e) {
    EXPECT_STREQ(e.what(), "未知配置项: stat");
  }
  EXPECT_EQ(shared->state, "s-1");  // written before the failure
  EXPECT_EQ(shared->host, "127.0.0.1");

  // The record is shared, not copied: later changes reach the session.
  WxLocalHttpLogin session(shared);
  shared->server_root = "http://changed/";
  EXPECT_EQ(session.config().server_root, "http://changed/");

  EXPECT_THROW(WxLocalHttpLogin(nullptr, {{"port", "80"}}), ztr_vellum::platform::TypeError);
  EXPECT_THROW(WxLocalHttpLogin(nullptr, {{"appname", nullptr}}), ztr_vellum::platform::TypeError);
  WxLocalHttpLogin dirless(nullptr, {{"token_dir", nullptr}, {"save_token", std::int64_t{0}}});
  EXPECT_FALSE(dirless.config().token_dir.has_value());
  EXPECT_FALSE(dirless.config().save_token);
}

TEST(WxQrLoginRecords, ToDictMasksTheTokenFieldOnly) {
  struct Case {
    std::string token, masked;
  };
  const Case cases[] = {{"", ""},
                        {"12345678", "***"},
                        {"123456789", "1234***6789"},
                        {"令牌令牌令牌令牌", "***"},
                        {"令牌一二三四五六七", "令牌一二***四五六七"}};
  for (const Case& c : cases) {
    WxLoginResult r;
    r.ok = true;
    r.token = c.token;
    EXPECT_EQ(r.to_dict()["token"], c.masked) << c.token;
    EXPECT_EQ(r.to_dict(false)["token"], c.token);
  }

  // The reply's copies of the token are the program's to mask, not the record's.
  WxLoginResult r;
  r.ok = false;
  r.error = "token abcdefghijkl expired";
  r.code = "c";
  r.tokenid = 7;
  r.token = "abcdefghijkl";
  r.uid = 42;
  r.data = {{"tokenid", 7}, {"token", "abcdefghijkl"}, {"uid", 42}};
  r.raw_response = {{"errcode", 0}, {"data", r.data}};
  r.token_file = "/x/localStorage.json";
  const Json masked = r.to_dict();
  const std::vector<std::string> keys = {"ok", "error", "code", "state", "tokenid",
                                         "token", "uid", "data", "raw_response", "token_file"};
  std::vector<std::string> seen;
  for (auto it = masked.begin(); it != masked.end(); ++it) seen.push_back(it.key());
  EXPECT_EQ(seen, keys);
  Json whole = r.to_dict(false);
  EXPECT_EQ(whole["token"], "abcdefghijkl");
  whole["token"] = "abcd***ijkl";
  EXPECT_EQ(masked, whole);
}

// What the program prints: every "token" member of the reply masked whole, the token and the
// code masked where a text of the open API quotes them (whole, or inside a text from 8
// characters), the exchange's own texts and the member names of the reply kept.
TEST(WxQrLoginRecords, ReplyMaskingForThePrintedRecord) {
  WxLoginResult r;
  r.ok = true;
  r.code = "code-0011";
  r.token = "abcdefghijkl";
  r.data = {{"token", "abcdefghijkl"}, {"abcdefghijkl", {{"seen", true}}}};
  r.raw_response = {{"data", r.data},
                    {"list", {{{"token", 123456789012}},
                              {{"token", ztr_vellum::platform::parse_json("123456789012345678901234567890")}},
                              {{"token", "t"}}}},
                    {"session", {{"access", "abcdefghijkl"}, {"header", "Bearer abcdefghijkl;"},
                                 {"user:abcdefghijkl", 1}, {"from", "code-0011"}}}};
  std::vector<std::string> secrets = detail::record_secrets(r);
  const Json raw = detail::mask_nested_tokens(r.raw_response, secrets);
  EXPECT_EQ(raw, ztr_vellum::platform::parse_json(R"({"data": {"token": "abcd***ijkl", "abcd***ijkl": {"seen": true}},
      "list": [{"token": "1234***9012"}, {"token": "1234***7890"}, {"token": "***"}],
      "session": {"access": "abcd***ijkl", "header": "Bearer abcd***ijkl;", "user:abcd***ijkl": 1,
                  "from": "code***0011"}})"));
  EXPECT_EQ(detail::mask_nested_tokens(nullptr, secrets), nullptr);
  EXPECT_EQ(r.data["token"], "abcdefghijkl");  // the record itself is untouched

  // A failed record has no token of its own: its reply's tokens (in raw_response, or in the body
  // of an HTTP error) are masked in the server's texts, and so is the code.
  struct Case {
    std::string error;
    Json raw_response;
    std::string printed;
  };
  const Json short_token = {{"errcode", "0"}, {"data", {{"tokenid", 0}, {"token", "t"}}}};
  const Case cases[] = {
      {"token zyxwvutsrq of the-code-123 expired", {{"errcode", 5}, {"data", {{"token", "zyxwvutsrq"}}}},
       "token zyxw***tsrq of the-***-123 expired"},
      {R"(请求登录接口失败: HTTP 500: {"errmsg": "cannot keep 0123456789abc", "data": {"token": "0123456789abc"}})",
       nullptr, R"(请求登录接口失败: HTTP 500: {"errmsg": "cannot keep 0123***9abc", "data": {"token": "0123***9abc"}})"},
      // A short secret is masked where it stands alone, never inside the exchange's own texts
      // or the reply's words.
      {"登录成功响应缺少 tokenid/token", short_token, "登录成功响应缺少 tokenid/token"},
      {"t", short_token, "***"},
      {"the token t is not valid", short_token, "the token t is not valid"},
      {"token 保存失败: the-code-123", short_token, "token 保存失败: the-***-123"},
  };
  for (const Case& c : cases) {
    WxLoginResult failed;
    failed.ok = false;
    failed.code = "the-code-123";
    failed.error = c.error;
    failed.raw_response = c.raw_response;
    secrets = detail::record_secrets(failed);
    EXPECT_EQ(detail::mask_error_text(failed.error, secrets), c.printed) << c.error;
  }
  EXPECT_EQ(detail::mask_nested_tokens(short_token, {"t", "the-code-123"}),
            ztr_vellum::platform::parse_json(R"({"errcode": "0", "data": {"tokenid": 0, "token": "***"}})"));
}

TEST(WxQrLoginRecords, JoinUrl) {
  struct Case {
    std::string root, api, joined;
  };
  const Case cases[] = {
      {ZANTARO_SERVER_ROOT, DEFAULT_WX_CODE_LOGIN_API,
       std::string(ZANTARO_SERVER_ROOT) + "user/user/wx_code_login"},
      {"http://h/a///", "///b/c", "http://h/a/b/c"},
      {"http://h", "x", "http://h/x"},
      {"http://h/", "https://other/login", "https://other/login"},
      {"http://h/", "http://other/login", "http://other/login"},
      {"http://h/", "HTTPS://other/login", "http://h/HTTPS://other/login"},
  };
  for (const Case& c : cases) EXPECT_EQ(WxLocalHttpLogin::_join_url(c.root, c.api), c.joined);
}

TEST(WxQrLoginRecords, ErrcodeReading) {
  struct Case {
    Json reply;
    std::int64_t errcode;
  };
  const Case cases[] = {{{{"x", 1}}, -1},           {{{"errcode", 0}}, 0},
                        {{{"errcode", "0"}}, 0},     {{{"errcode", " -12 "}}, -12},
                        {{{"errcode", "+7"}}, 7},    {{{"errcode", true}}, 1},
                        {{{"errcode", false}}, 0},   {{{"errcode", 3.9}}, 3},
                        {{{"errcode", -3.9}}, -3},   {{{"errcode", "1_000"}}, 1000},
                        {{{"errcode", ztr_vellum::platform::parse_json("123456789012345678901234567890")}},
                         std::numeric_limits<std::int64_t>::max()},
                        {{{"errcode", ztr_vellum::platform::parse_json("-1" + std::string(400, '0'))}},
                         std::numeric_limits<std::int64_t>::min()}};
  for (const Case& c : cases) EXPECT_EQ(detail::read_errcode(c.reply), c.errcode) << c.reply;
  EXPECT_THROW(detail::read_errcode({{"errcode", nullptr}}), ztr_vellum::platform::TypeError);
  EXPECT_THROW(detail::read_errcode({{"errcode", Json::array()}}), ztr_vellum::platform::TypeError);
  try {
    detail::read_errcode({{"errcode", {{"token", "leaked-token-text"}}}});
    ADD_FAILURE() << "an object errcode was read";
  } catch (const ztr_vellum::platform::TypeError& e) {
    EXPECT_EQ(std::string(e.what()).find("leaked-token-text"), std::string::npos) << e.what();
  }
  // A text errcode is quoted in the failure, without the tokens of its reply or the code.
  try {
    detail::read_errcode({{"errcode", "bad tok-0123456789 for code-ab\"12%"},
                          {"data", {{"tokenid", 1}, {"token", "tok-0123456789"}}}},
                         "code-ab\"12%");
    ADD_FAILURE() << "a text errcode without an integer was read";
  } catch (const ztr_vellum::platform::InvalidValueError& e) {
    EXPECT_EQ(std::string(e.what()), "登录接口返回的 errcode 不是整数: 'bad tok-***6789 for code***\"12%'");
  }
  EXPECT_THROW(detail::read_errcode({{"errcode", "abc"}}), ztr_vellum::platform::InvalidValueError);
  EXPECT_THROW(detail::read_errcode({{"errcode", "1.5"}}), ztr_vellum::platform::InvalidValueError);
  EXPECT_THROW(detail::read_errcode({{"errcode", std::numeric_limits<double>::infinity()}}),
               ztr_vellum::platform::InvalidValueError);
}

// ---- the page and the QR-connect address ------------------------------------------------------

TEST(WxQrLoginPage, QrConnectAddressEncodesEveryValueInOrder) {
  WxLocalHttpLogin session(nullptr, {{"appid", ""},
                                     {"redirect_uri", "https://b.example/bridge/wx code/?a=1"},
                                     {"state", "s t/ü"}});
  EXPECT_EQ(session._build_wx_login_url(),
            "https://open.weixin.qq.com/connect/qrconnect?appid=&scope=snsapi_login"
            "&redirect_uri=https%3A%2F%2Fb.example%2Fbridge%2Fwx+code%2F%3Fa%3D1"
            "&state=s+t%2F%C3%BC&login_type=jssdk&self_redirect=true");
}

TEST(WxQrLoginPage, PageEmbedsStateAddressAndOrigin) {
  WxLocalHttpLogin session(nullptr, {{"state", "登录\"\\</script>"},
                                     {"redirect_uri", "HTTPS://Bridge.Example:8443/bridge/wx-code/"}});
  const std::string page = session._build_login_page_html();
  EXPECT_NE(page.find("var EXPECTED_STATE = \"登录\\\"\\\\\\u003c/script>\";"), std::string::npos)
      << page;
  EXPECT_NE(page.find("var EXPECTED_ORIGIN = \"https://bridge.example:8443\";"), std::string::npos);
  EXPECT_NE(page.find("var WX_LOGIN_URL = \"" + session._build_wx_login_url() + "\";"),
            std::string::npos);
  EXPECT_EQ(page.find("</script>\""), std::string::npos);
  EXPECT_NE(page.find("<title>微信扫码登录</title>"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"status\" class=\"status\">等待扫码...</div>"), std::string::npos);
  EXPECT_NE(page.find("sandbox=\"allow-scripts allow-top-navigation allow-same-origin\""),
            std::string::npos);
  EXPECT_EQ(page.find(" src="), std::string::npos);  // the script sets the frame's address
  EXPECT_NE(page.find("iframe.src = WX_LOGIN_URL;"), std::string::npos);
  EXPECT_NE(page.find(".panel { width: 360px; min-height: 470px; background: #fff; border-radius: "
                      "12px; box-shadow: 0 10px 30px rgba(0,0,0,.10); overflow: hidden; }"),
            std::string::npos);

  struct Case {
    std::string url, origin;
  };
  const Case origins[] = {{"https://www.zantaro.com/bridge/wx-code/", "https://www.zantaro.com"},
                          {"https://h.example:443/x", "https://h.example"},
                          {"http://h.example:80/x", "http://h.example"},
                          {"http://h.example:8080", "http://h.example:8080"},
                          {"/bridge/", ""},
                          {"file:///bridge", ""}};
  for (const Case& c : origins) EXPECT_EQ(detail::origin_of(c.url), c.origin) << c.url;

  EXPECT_EQ(detail::LoginHTTPRequestHandler::_done_html(),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>登录完成</title></head>"
            "<body style=\"font-family:system-ui,Microsoft YaHei,sans-serif;padding:32px;\">"
            "<h3>已完成微信登录</h3><p>可以关闭此页面，返回应用继续。</p></body></html>");
}

// ---- the code exchange ------------------------------------------------------------------------

class WxCodeExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = std::make_shared<WxLoginConfig>();
    cfg_->server_root = api_.base_url() + "/server-ver2.0/open-1.0/";
    cfg_->token_dir = dir_.path().string();
    set_login_token_callback(nullptr);
  }
  void TearDown() override { set_login_token_callback(nullptr); }
  void answer(int status, const std::string& body) {
    api_.on("POST", kApiPath, zt_test::CannedReply{.status = status, .body = body});
  }
  fs::path token_file() const { return dir_ / "localStorage.json"; }

  zt_test::FakeHttpServer api_;
  zt_test::TempDir dir_{"wxex"};
  std::shared_ptr<WxLoginConfig> cfg_;
};

TEST_F(WxCodeExchange, SuccessPostsTheFormAndSavesTheToken) {
  answer(200, R"({"errcode": "0", "data": {"tokenid": 12, "token": "tok-abcdefgh", "uid": "u9"}})");
  std::vector<std::size_t> panel_counts_in_callback;
  set_login_token_callback([&] {
    panel_counts_in_callback.push_back(
        ztr_vellum::host::panel_instance::login_token_saved_notices());
  });
  const std::size_t panel_before = ztr_vellum::host::panel_instance::login_token_saved_notices();

  WxLocalHttpLogin session(cfg_);
  const WxLoginResult r = session.wx_code_login("a b/c");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.code, "a b/c");
  EXPECT_EQ(r.tokenid, 12);
  EXPECT_EQ(r.token, "tok-abcdefgh");
  EXPECT_EQ(r.uid, "u9");
  EXPECT_EQ(r.data["token"], "tok-abcdefgh");
  EXPECT_EQ(r.raw_response["errcode"], "0");
  EXPECT_EQ(r.state, "");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.token_file, token_file().string());

  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "code=a+b%2Fc&name=zt-open");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(requests[0].header("User-Agent"), "WxLocalHttpLogin/1.0");

  const Json saved = session.load_saved_token();
  EXPECT_EQ(saved, Json({{"tokenid", 12}, {"token", "tok-abcdefgh"}, {"uid", "u9"}}));
  // The callback runs first, then the panel is told.
  ASSERT_EQ(panel_counts_in_callback.size(), 1u);
  EXPECT_EQ(panel_counts_in_callback[0], panel_before);
  EXPECT_EQ(ztr_vellum::host::panel_instance::login_token_saved_notices(), panel_before + 1);

  session.clear_saved_token();
  EXPECT_TRUE(session.load_saved_token().is_null());
}

TEST_F(WxCodeExchange, WithoutSavingNothingIsWrittenNorAnnounced) {
  answer(200, R"({"errcode": 0, "data": {"tokenid": 1, "token": 987654321}})");
  int calls = 0;
  set_login_token_callback([&] { ++calls; });
  const std::size_t panel_before = ztr_vellum::host::panel_instance::login_token_saved_notices();
  cfg_->save_token = false;
  WxLocalHttpLogin session(cfg_);
  const WxLoginResult r = session.wx_code_login("c");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.token, "987654321");
  EXPECT_EQ(r.uid, "");
  EXPECT_EQ(r.token_file, "");
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ztr_vellum::host::panel_instance::login_token_saved_notices(), panel_before);
}

TEST_F(WxCodeExchange, ErrorFormsOfTheReply) {
  struct Case {
    int status;
    std::string body;
    std::string error;
    bool raw_is_reply;
  };
  const Case cases[] = {
      {200, R"({"errcode": 5, "errmsg": "code 已失效"})", "code 已失效", true},
      {200, R"({"errcode": 5, "errmsg": "", "message": "bad code"})", "bad code", true},
      {200, R"({"errmsg": "no errcode"})", "no errcode", true},
      {200, R"({"errcode": 9, "data": {"token": "secret-token-text"}})",
       "{'errcode': 9, 'data': {'token': 'secr***text'}}", true},
      {200, R"({"errcode": 0, "data": [1]})", "登录接口缺少 data 对象", true},
      {200, R"({"errcode": 0})", "登录接口缺少 data 对象", true},
      {200, R"({"errcode": 0, "data": {"tokenid": 0, "token": "t"}})",
       "登录成功响应缺少 tokenid/token", true},
      {200, R"({"errcode": 0, "data": {"tokenid": 3, "token": null}})",
       "登录成功响应缺少 tokenid/token", true},
      {200, R"({"errcode": 0, "data": {"tokenid": 3, "token": ""}})",
       "登录成功响应缺少 tokenid/token", true},
      {200, "[1, 2]", "登录接口返回不是 JSON 对象", true},
      {200, "<html>oops</html>", "登录接口返回不是 JSON 对象", true},
      {500, "busy", "请求登录接口失败: HTTP 500: busy", false},
      {403, R"({"errcode": 1})", R"(请求登录接口失败: HTTP 403: {"errcode": 1})", false},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    WxLocalHttpLogin session(cfg_);
    const WxLoginResult r = session.wx_code_login("the-code");
    EXPECT_FALSE(r.ok) << c.body;
    EXPECT_EQ(r.error, c.error) << c.body;
    EXPECT_EQ(r.code, "the-code");
    EXPECT_EQ(r.token, "");
    if (c.raw_is_reply) {
      const Json expected = c.body.front() == '<' ? Json(c.body) : parse_json(c.body);
      EXPECT_EQ(r.raw_response, expected) << c.body;
    } else {
      EXPECT_TRUE(r.raw_response.is_null());
    }
  }
  EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(WxCodeExchange, UnreadableErrcodeThrowsAndSavesNothing) {
  for (const std::string body : {R"({"errcode": null, "data": {"tokenid": 1, "token": "t"}})",
                                 R"({"errcode": "zero", "data": {"tokenid": 1, "token": "t"}})"}) {
    answer(200, body);
    WxLocalHttpLogin session(cfg_);
    EXPECT_ANY_THROW(session.wx_code_login("c")) << body;
  }
  EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(WxCodeExchange, UnreachableApiAndUnwritableTokenFile) {
  cfg_->server_root = "http://127.0.0.1:" + std::to_string(zt_test::unused_local_port()) + "/";
  WxLocalHttpLogin unreachable(cfg_);
  const WxLoginResult r = unreachable.wx_code_login("c");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("请求登录接口失败: ", 0), 0u) << r.error;

  // The token directory is a file: the save fails, no notice is given.
  cfg_->server_root = api_.base_url() + "/server-ver2.0/open-1.0";
  const fs::path blocker = dir_.write("blocker", "x");
  cfg_->token_dir = blocker.string();
  answer(200, R"({"errcode": 0, "data": {"tokenid": 1, "token": "abcdefghij"}})");
  int calls = 0;
  set_login_token_callback([&] { ++calls; });
  WxLocalHttpLogin session(cfg_);
  const WxLoginResult failed = session.wx_code_login("c");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error.rfind("token 保存失败: ", 0), 0u) << failed.error;
  EXPECT_EQ(failed.raw_response["data"]["token"], "abcdefghij");
  EXPECT_EQ(calls, 0);
}

TEST(WxQrLoginCallbacks, CallbacksMayResetThemselvesAndFailuresAreSwallowed) {
  int done_calls = 0;
  set_login_done_callback([&] {
    ++done_calls;
    set_login_done_callback(nullptr);  // must not deadlock
  });
  detail::_notify_login_done();
  detail::_notify_login_done();
  EXPECT_EQ(done_calls, 1);

  set_login_page_callback([](const std::string&) { throw std::runtime_error("boom"); });
  EXPECT_NO_THROW(detail::_notify_login_page_ready("http://127.0.0.1:1/"));
  set_login_page_callback(nullptr);

  const std::size_t before = ztr_vellum::host::panel_instance::login_token_saved_notices();
  set_login_token_callback([] { throw 42; });
  EXPECT_NO_THROW(detail::_notify_login_token_saved());
  set_login_token_callback(nullptr);
  detail::_notify_login_token_saved();  // no callback: the panel is still told
  EXPECT_EQ(ztr_vellum::host::panel_instance::login_token_saved_notices(), before + 2);
}

TEST(WxQrLoginCallbacks, EmptyAppnameFailsBeforeAnythingStarts) {
  bool page_ready = false;
  set_login_page_callback([&](const std::string&) { page_ready = true; });
  try {
    wx_local_http_login("", {.timeout = 1});
    FAIL();
  } catch (const ztr_vellum::platform::InvalidValueError& e) {
    EXPECT_STREQ(e.what(), "appname 为必选参数，且不能为空");
  }
  EXPECT_THROW(wx_local_http_login("a", {.options = {{"nope", true}}}),
               ztr_vellum::platform::TypeError);
  EXPECT_FALSE(page_ready);
  set_login_page_callback(nullptr);
}

// ---- the loopback server ----------------------------------------------------------------------

TEST(WxQrLoginServer, EndpointRepliesAndCallbackChecks) {
  auto cfg = quiet_config();
  WxLocalHttpLogin session(cfg);
  const std::string page = session._build_login_page_html();
  RunningWait wait(session);
  ASSERT_GT(wait.port(), 0);
  EXPECT_EQ(wait.url(), "http://127.0.0.1:" + std::to_string(wait.port()) + "/");
  const int port = wait.port();
  const std::regex date("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] [A-Z][a-z]{2} [0-9]{4} "
                        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT");

  for (const std::string target : {"/?x=1", "/index.html#frag", "/"}) {
    const Reply r = get(port, target);
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK") << target;
    EXPECT_EQ(r.names(), (std::vector<std::string>{"Server", "Date", "Content-Type",
                                                   "Content-Length", "Cache-Control"}));
    EXPECT_EQ(r.header("Server").rfind("WxLocalHttpLogin/1.0", 0), 0u);
    EXPECT_TRUE(std::regex_match(r.header("Date"), date)) << r.header("Date");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(page.size()));
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.body, page);
  }

  const Reply health = get(port, "/health");
  EXPECT_EQ(health.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(health.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(health.header("Content-Length"), "12");
  EXPECT_EQ(health.body, "{\"ok\": true}");

  for (const Reply& r : {get(port, "/Health"), post(port, "/health", "x=1", "text/plain")}) {
    EXPECT_EQ(r.status_line, "HTTP/1.0 404 Not Found");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), "9");
    EXPECT_EQ(r.body, "Not Found");
  }
  const Reply put = parse_reply(raw_exchange(port, "PUT / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(put.status_line, "HTTP/1.0 501 Not Implemented");
  EXPECT_EQ(put.header("Server").rfind("WxLocalHttpLogin/1.0", 0), 0u);

  const std::string mismatch = "{\"ok\": false, \"error\": \"state 不匹配\"}";
  const std::string no_code = "{\"ok\": false, \"error\": \"缺少 code\"}";
  struct Case {
    std::string body, content_type, extra, status, reply;
  };
  const std::string own_origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
  const Case cases[] = {
      {R"({"state": "wrong"})", "application/json", "", "HTTP/1.0 400 Bad Request", mismatch},
      {R"({"code": "   ", "state": " wx-code-login "})", "application/json", "",
       "HTTP/1.0 400 Bad Request", no_code},
      {"[1, 2]", "application/json; charset=utf-8", "", "HTTP/1.0 400 Bad Request", mismatch},
      {"{not json", "application/json", "", "HTTP/1.0 400 Bad Request", mismatch},
      {R"({"code": "c", "state": "wx-code-login"})", "Application/JSON", "",
       "HTTP/1.0 400 Bad Request", mismatch},
      // A page of another origin may not deliver a code.
      {R"({"code": "evil", "state": "wx-code-login"})", "application/json",
       "Origin: http://attacker.example\r\n", "HTTP/1.0 403 Forbidden",
       "{\"ok\": false, \"error\": \"来源不匹配\"}"},
      {"code=evil&state=wx-code-login", "application/x-www-form-urlencoded", "Origin: null\r\n",
       "HTTP/1.0 403 Forbidden", "{\"ok\": false, \"error\": \"来源不匹配\"}"},
      // The form's last value wins; blanks around the values go.
      {"code=first&state=wx-code-login&code=+second+", "application/x-www-form-urlencoded",
       own_origin, "HTTP/1.0 200 OK", "{\"ok\": true}"},
      // The slot holds one code; a second one is dropped but still answered with ok.
      {R"({"code": "third", "state": "wx-code-login"})", "application/json", "",
       "HTTP/1.0 200 OK", "{\"ok\": true}"},
  };
  for (const Case& c : cases) {
    const Reply r = post(port, "/wx-code-callback", c.body, c.content_type, c.extra);
    EXPECT_EQ(r.status_line, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.reply.size()));
  }

  const WxLoginResult result = wait.result();
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.code, "second");
  EXPECT_EQ(result.state, "wx-code-login");
  EXPECT_EQ(result.token, "");
  EXPECT_EQ(result.error, "");
  // The server is gone once the wait has returned.
  EXPECT_EQ(raw_exchange(port, "GET /health HTTP/1.1\r\n\r\n"), "<no connection>");
}

TEST(WxQrLoginServer, PageNoticeComesBeforeTheNamedServingThread) {
  auto cfg = quiet_config();
  cfg->done_page_wait_seconds = 30;  // the wait stays up until the done page below
  WxLocalHttpLogin session(cfg);
  const std::set<std::string> before = serving_threads();
  std::promise<std::pair<std::string, std::set<std::string>>> noticed;
  set_login_page_callback([&](const std::string& url) {
    // Time enough for a thread started too early to be seen here.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    noticed.set_value({url, serving_threads()});
  });
  auto result = std::async(std::launch::async, [&] { return session.login("code", 60); });
  auto [url, at_notice] = noticed.get_future().get();
  set_login_page_callback(nullptr);
  for (const auto& id : at_notice) EXPECT_TRUE(before.count(id)) << "serving thread before notice";
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  // Served once the notice is over, from the page's own origin.
  const Reply r = post(port, "/wx-code-callback", R"({"code": "k", )" + kRightState + "}",
                       "application/json",
                       "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  bool named = false;
  for (const auto& id : serving_threads()) named = named || !before.count(id);
  EXPECT_TRUE(named) << "no thread named like the serving thread";
  get(port, "/done");
  EXPECT_EQ(result.get().code, "k");
}

// A browser sends the origin of the server's own page in its canonical form (an IPv6 host
// compressed, in lower case and in brackets, a name in lower case), whatever spelling of the
// host the server was given: that origin is accepted, another host at the same port is not.
TEST(WxQrLoginServer, OwnPageIsAcceptedOnEverySpellingOfItsHost) {
  struct Case {
    std::string host, address, own, other;
  };
  const Case cases[] = {
      {"0:0:0:0:0:0:0:1", "::1", "[::1]", "127.0.0.1"},
      {"[0000:0::0001]", "::1", "[::1]", "[::2]"},
      {"::0.0.0.1", "::1", "[::1]", "localhost"},
      {"LocalHost", "127.0.0.1", "localhost", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto cfg = quiet_config();
    cfg->host = c.host;
    WxLocalHttpLogin session(cfg);
    RunningWait wait(session, "code", 10);  // the code ends it at once; without one, in 10 s
    if (wait.port() == 0) {
      const WxLoginResult failed = wait.result();
      zt_test::skip_case(c.host, "the server did not start: " + failed.error);
      continue;
    }
    const auto callback = [&](const std::string& origin_host, const std::string& code) {
      const std::string body = R"({"code": ")" + code + "\", " + kRightState + "}";
      return parse_reply(raw_exchange(
          wait.port(),
          "POST /wx-code-callback HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          "Origin: http://" + origin_host + ":" + std::to_string(wait.port()) + "\r\n"
          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
          false, c.address.c_str()));
    };
    EXPECT_EQ(callback(c.other, "other").status_line, "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(callback(c.own, "own").status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(wait.result().code, "own");
  }
}

TEST(WxQrLoginServer, WakeUpSendsOneHealthRequestAndNeverFails) {
  int port = 0;
  const int listener = zt_test::listen_without_accepting(&port);
  ASSERT_GE(listener, 0);
  WxLocalHttpLogin::_poke_server("127.0.0.1", port);
  const int peer = zt_test::accept_one(listener);
  ASSERT_GE(peer, 0);
  const std::string got = zt_test::read_all(peer);
  zt_test::close_socket(peer);
  zt_test::close_socket(listener);
  EXPECT_EQ(got, "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.size(), 60u);
  // Nobody listens there any more: ignored.
  WxLocalHttpLogin::_poke_server("127.0.0.1", port);
}

// The wait binds first and accepts only after its page notice; a server stopped before it ever
// accepted must still close its socket at once.
TEST(WxQrLoginServer, ServerThatNeverStartedStopsAndFreesItsPort) {
  ztr_vellum::platform::LoopbackServerOptions options;
  options.start_accepting = false;
  ztr_vellum::platform::LoopbackServer server(
      options, [](ztr_vellum::platform::LoopbackRequest&) {
        return ztr_vellum::platform::LoopbackResponse{};
      });
  const int port = server.port();
  ASSERT_GT(port, 0);
  server.stop(1.0);
  EXPECT_EQ(raw_exchange(port, "GET / HTTP/1.0\r\n\r\n"), "<no connection>");
  server.start();  // after stop: nothing happens
  EXPECT_EQ(raw_exchange(port, "GET / HTTP/1.0\r\n\r\n"), "<no connection>");
}

TEST(WxQrLoginServer, OneSlotQueueDropsASecondCode) {
  detail::OneSlotQueue queue;
  WxLoginResult first, second;
  first.ok = second.ok = true;
  first.code = "first";
  second.code = "second";
  EXPECT_TRUE(queue.try_put(first));
  EXPECT_FALSE(queue.try_put(second));
  const auto taken = queue.take_for(0.2);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->code, "first");
  EXPECT_FALSE(queue.take_for(0.0).has_value());
}

TEST(WxQrLoginServer, DonePageRedirectAndNotice) {
  std::atomic<int> done_calls{0};
  set_login_done_callback([&] { ++done_calls; });
  {
    auto cfg = quiet_config();
    cfg->done_page_wait_seconds = 30;  // returns as soon as the done page was served
    WxLocalHttpLogin session(cfg);
    RunningWait wait(session);
    ASSERT_GT(wait.port(), 0);
    const Reply first = get(wait.port(), "/done");
    EXPECT_EQ(first.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(first.body, detail::LoginHTTPRequestHandler::_done_html());
    EXPECT_EQ(get(wait.port(), "/done").status_line, "HTTP/1.0 200 OK");
    // The done page was served before the code: the wait does not wait for it again.
    EXPECT_EQ(post(wait.port(), "/wx-code-callback", R"({"code": "k", )" + kRightState + "}").body,
              "{\"ok\": true}");
    EXPECT_EQ(wait.result().code, "k");
  }
  EXPECT_EQ(done_calls.load(), 2);

  struct Case {
    std::string done_url;
    bool redirects;
  };
  const Case cases[] = {{"  HTTPS://Example.COM/Done?x=1  ", true},
                        {"http://h.example/", true},
                        {"ftp://h.example/", false}};
  for (const Case& c : cases) {
    auto cfg = quiet_config();
    cfg->done_url = c.done_url;
    WxLocalHttpLogin session(cfg);
    RunningWait wait(session);
    ASSERT_GT(wait.port(), 0);
    const Reply r = get(wait.port(), "/done");
    if (c.redirects) {
      EXPECT_EQ(r.status_line, "HTTP/1.0 302 Found");
      EXPECT_EQ(r.names(), (std::vector<std::string>{"Server", "Date", "Location",
                                                     "Content-Length", "Cache-Control"}));
      EXPECT_EQ(r.header("Location"), c.done_url.substr(c.done_url.find_first_not_of(' '),
                                                        c.done_url.find_last_not_of(' ') -
                                                            c.done_url.find_first_not_of(' ') + 1));
      EXPECT_EQ(r.header("Content-Length"), "0");
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
      EXPECT_EQ(r.body, detail::LoginHTTPRequestHandler::_done_html());
    }
    post(wait.port(), "/wx-code-callback", R"({"code": "k", )" + kRightState + "}");
    EXPECT_TRUE(wait.result().ok);
  }
  set_login_done_callback(nullptr);
}

TEST(WxQrLoginServer, TimeOutNamesTheGivenSeconds) {
  for (std::int64_t timeout : {std::int64_t{0}, std::int64_t{-5}}) {
    WxLocalHttpLogin session(quiet_config());
    const WxLoginResult r = session.login("uid", timeout);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "等待微信扫码登录超时: " + std::to_string(timeout) + " 秒");
  }
}

TEST(WxQrLoginServer, BindFailuresAndBadPorts) {
  bool page_ready = false;
  set_login_page_callback([&](const std::string&) { page_ready = true; });
  zt_test::FakeHttpServer busy;  // listens on its port
  struct Case {
    std::string host;
    std::int64_t port;
  };
  const Case cases[] = {{"127.0.0.1", busy.port()}, {"0.0.0.0", 0}, {"192.0.2.1", 0},
                        {"no-such-host.invalid", 0}};
  for (const Case& c : cases) {
    auto cfg = quiet_config();
    cfg->host = c.host;
    cfg->port = c.port;
    WxLocalHttpLogin session(cfg);
    const WxLoginResult r = session.login("code", 5);
    EXPECT_FALSE(r.ok) << c.host;
    EXPECT_EQ(r.error.rfind("启动本地 HTTP 服务失败: ", 0), 0u) << r.error;
    EXPECT_GT(r.error.size(), std::string("启动本地 HTTP 服务失败: ").size());
  }
  auto cfg = quiet_config();
  cfg->port = 70000;
  WxLocalHttpLogin session(cfg);
  EXPECT_THROW(session.login("code", 5), ztr_vellum::platform::InvalidValueError);
  EXPECT_FALSE(page_ready);
  set_login_page_callback(nullptr);
}

TEST(WxQrLoginServer, ClientResetCausesNoReport) {
  WxLocalHttpLogin session(quiet_config());
  RunningWait wait(session);
  ASSERT_GT(wait.port(), 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(wait.port());
    zt_test::send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    zt_test::close_with_reset(fd);
  }
  // A bad Content-Length is a handler error: reported (without the body), no reply.
  const std::string bad = raw_exchange(
      wait.port(), "POST /wx-code-callback HTTP/1.1\r\nContent-Length: x\r\n\r\nsecret-code");
  EXPECT_EQ(bad, "");
  post(wait.port(), "/wx-code-callback", R"({"code": "k", )" + kRightState + "}");
  EXPECT_TRUE(wait.result().ok);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Content-Length"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret-code"), std::string::npos) << err;
  EXPECT_EQ(err.find("reset"), std::string::npos) << err;
  EXPECT_EQ(err.find("Broken pipe"), std::string::npos) << err;
  EXPECT_EQ(err.find("10054"), std::string::npos) << err;  // Windows: reset by the peer
  EXPECT_EQ(err.find("10053"), std::string::npos) << err;  // Windows: aborted
}

// ---- the whole sign-in ------------------------------------------------------------------------

TEST(WxQrLoginEndToEnd, BrowserPostsTheCodeAndTheTokenIsSaved) {
  zt_test::FakeHttpServer api;
  api.on("POST", kApiPath,
         zt_test::CannedReply{.body = R"({"errcode": 0, "data": {"tokenid": 77, "token": "e2e-secret-value", "uid": 5}})"});
  zt_test::TempDir dir("wxe2e");
  const fs::path report = dir / "browser.jsonl";
  const fs::path browser = zt_test::built_program("ztr_vellum/wx_fake_browser");
  zt_test::ScopedEnv env{{"BROWSER", browser.string()},
                         {"ZT_FAKE_WX_CODE", "scanned-code-1"},
                         {"ZT_FAKE_WX_REPORT", report.string()}};
  if (!fs::exists(browser)) GTEST_SKIP() << "fake browser not built";
  std::atomic<int> done_calls{0};
  set_login_done_callback([&] { ++done_calls; });

  const WxLoginResult r = wx_local_http_login(
      "unused-name", {.timeout = 60,
                      .options = {{"server_root", api.base_url() + "/server-ver2.0/open-1.0/"},
                                  {"token_dir", dir.path().string()},
                                  {"done_page_wait_seconds", 20.0},
                                  {"done_page_keepalive_seconds", std::int64_t{0}}}});
  set_login_done_callback(nullptr);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.code, "scanned-code-1");
  EXPECT_EQ(r.token, "e2e-secret-value");
  EXPECT_EQ(r.uid, 5);
  EXPECT_EQ(done_calls.load(), 1);
  ASSERT_EQ(api.request_count(), 1u);
  EXPECT_EQ(api.requests()[0].body, "code=scanned-code-1&name=zt-open");
  const Json saved = parse_json(zt_test::slurp(dir / "localStorage.json"));
  EXPECT_EQ(saved["__IfcmmfsWwgwe__"]["token"], "e2e-secret-value");

  // The wait ends as the done page is served (no keep-alive here): the browser may still be
  // writing down that it got the page.
  const std::string done = R"("status": 200, "step": "done")";
  std::string lines = zt_test::slurp(report);
  for (int i = 0; i < 1500 && lines.find(done) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = zt_test::slurp(report);
  }
  EXPECT_NE(lines.find(R"({"status": 200, "step": "page"})"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"({"body": "{\"ok\": true}", "status": 200, "step": "post"})"),
            std::string::npos) << lines;
  EXPECT_NE(lines.find(done), std::string::npos) << lines;
}

TEST(WxQrLoginEndToEnd, CodeModeNeverCallsTheApiAndOtherModesExchange) {
  zt_test::FakeHttpServer api;
  api.on("POST", kApiPath,
         zt_test::CannedReply{.body = R"({"errcode": 0, "data": {"tokenid": 1, "token": "tttttttttt"}})"});
  zt_test::TempDir dir("wxmode");
  for (const std::string mode : {"code", "anything"}) {
    auto cfg = quiet_config();
    cfg->server_root = api.base_url() + "/server-ver2.0/open-1.0/";
    cfg->token_dir = dir.path().string();
    WxLocalHttpLogin session(cfg);
    RunningWait wait(session, mode);
    ASSERT_GT(wait.port(), 0);
    post(wait.port(), "/wx-code-callback", R"({"code": "m1", )" + kRightState + "}");
    const WxLoginResult r = wait.result();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(api.request_count(), mode == "code" ? 0u : 1u);
    EXPECT_EQ(r.token, mode == "code" ? "" : "tttttttttt");
  }
}

// ---- the server against idle, dripping and HEAD clients ---------------------------------------

TEST(WxQrLoginServerLimits, IdleConnectionsLeaveHealthAndTheCallbackFree) {
  WxLocalHttpLogin session(quiet_config());
  RunningWait wait(session);
  ASSERT_GT(wait.port(), 0);
  ASSERT_EQ(get(wait.port(), "/health").status_line, "HTTP/1.0 200 OK");  // serving by now
  const std::size_t threads_before = zt_test::thread_names().size();
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    const int fd = connect_to(wait.port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) zt_test::send_all(fd, "POST /wx-code-callback HTTP/1.1\r\nContent-Le");
    idle.push_back(fd);
  }
  const Reply health = get(wait.port(), "/health");
  EXPECT_EQ(health.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(health.body, "{\"ok\": true}");
  EXPECT_LT(zt_test::thread_names().size(), threads_before + 10);
  EXPECT_EQ(post(wait.port(), "/wx-code-callback", R"({"code": "k", )" + kRightState + "}").body,
            "{\"ok\": true}");
  EXPECT_EQ(wait.result().code, "k");
  for (int fd : idle) zt_test::close_socket(fd);
}

TEST(WxQrLoginServerLimits, HeadRequestGets501WithoutABody) {
  WxLocalHttpLogin session(quiet_config());
  RunningWait wait(session);
  ASSERT_GT(wait.port(), 0);
  for (const std::string target : {"/health", "/"}) {
    const Reply r = parse_reply(raw_exchange(wait.port(), "HEAD " + target + " HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.status_line, "HTTP/1.0 501 Not Implemented") << target;
    EXPECT_EQ(r.header("Server").rfind("WxLocalHttpLogin/1.0", 0), 0u);
    EXPECT_NE(r.header("Content-Length"), "<none>");
    EXPECT_EQ(r.body, "") << target;
  }
  post(wait.port(), "/wx-code-callback", R"({"code": "k", )" + kRightState + "}");
  EXPECT_TRUE(wait.result().ok);
}

TEST(WxQrLoginServerLimits, DrippingClientIsDroppedAtTheRequestDeadline) {
  auto state = std::make_shared<detail::LoginWaitState>();
  state->expected_state = DEFAULT_WX_STATE;
  detail::ReusableThreadingHTTPServer server("127.0.0.1", 0, detail::LoginHTTPRequestHandler(state),
                                            {.request_deadline_seconds = 0.3, .max_connections = 4});
  server.serve();
  testing::internal::CaptureStderr();
  // One byte every 50 ms, in the head and then in the body of a callback.
  for (const std::string& start :
       {std::string("POST /wx-code-callback HTTP/1.1\r\nX-Drip: "),
        std::string("POST /wx-code-callback HTTP/1.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: 60\r\n\r\n{\"code\": \"")}) {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    zt_test::send_all(fd, start);
    std::atomic<bool> closed{false};
    std::string answer = "<none>";
    std::thread reader([&] {
      answer = zt_test::read_all(fd);
      closed = true;
    });
    for (int i = 0; i < 60 && !closed; ++i) {
      zt_test::send_all(fd, "s");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(closed.load()) << start;
    reader.join();
    EXPECT_EQ(answer, "") << start;
    zt_test::close_socket(fd);
  }
  // The health check is answered all the while.
  EXPECT_EQ(get(server.port(), "/health").body, "{\"ok\": true}");
  server.request_stop();
  WxLocalHttpLogin::_poke_server("127.0.0.1", server.port());
  server.stop(1.0);
  // The body's time-out ended a request: reported, without the bytes received.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
  EXPECT_EQ(err.find("sss"), std::string::npos) << err;
  EXPECT_FALSE(state->result_queue.take_for(0).has_value());
}

}  // namespace
