#include "ztr_vellum/translator_gateway.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <regex>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "platform/crypto.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/token_file.hpp"
#include "ztr_vellum/account_api.hpp"

namespace tg = ztr_vellum::translator_gateway;
using ztr_vellum::host::layout::Paragraph;
using ztr_vellum::host::layout::TextGroup;
using ztr_vellum::platform::Json;
using ztr_vellum::platform::parse_json;

namespace {

// What a call raised, reduced to what the tables compare.
struct Outcome {
  std::string kind;  // "none", "Base", "Auth", "NotEnough", "Model", "Server", "LLM", or "other:<type>"
  std::string message;
  std::optional<long long> errcode;
  Json data;
};

std::string family_kind(const tg::TranslatorApiError& e) {
  if (dynamic_cast<const tg::TranslatorApiAuthError*>(&e)) return "Auth";
  if (dynamic_cast<const tg::TranslatorApiNotEnoughError*>(&e)) return "NotEnough";
  if (dynamic_cast<const tg::TranslatorApiModelError*>(&e)) return "Model";
  if (dynamic_cast<const tg::TranslatorApiServerError*>(&e)) return "Server";
  if (dynamic_cast<const tg::TranslatorApiLLMError*>(&e)) return "LLM";
  return "Base";
}

Outcome outcome_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const tg::TranslatorApiError& e) {
    return {family_kind(e), e.what(), e.errcode(), e.data()};
  } catch (const ztr_vellum::platform::DecodeError& e) {
    return {"other:decode", e.what(), std::nullopt, nullptr};
  } catch (const std::overflow_error& e) {
    return {"other:overflow", e.what(), std::nullopt, nullptr};
  } catch (const std::exception& e) {
    return {std::string("other:") + typeid(e).name(), e.what(), std::nullopt, nullptr};
  }
  return {"none", "", std::nullopt, nullptr};
}

Paragraph para(std::string id, std::string text) { return Paragraph{std::move(id), std::move(text), {}}; }

TextGroup group(std::string id, std::vector<Paragraph> paragraphs) {
  TextGroup g;
  g.group_id = std::move(id);
  g.paragraphs = std::move(paragraphs);
  return g;
}

tg::TranslateOptions with_model(std::string model) {
  tg::TranslateOptions options;
  options.model = std::move(model);
  return options;
}

zt_test::CannedReply json_reply(const std::string& body, int status = 200) {
  zt_test::CannedReply r;
  r.status = status;
  r.body = body;
  return r;
}

// A loopback translator service, a stored sign-in token and settings that point at them. The
// browser is the stand-in that opens the sign-in page, which lies on the same loopback service,
// so a sign-in that should not start shows up there.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zt_test::write_token_file(auth_.path());
    env_.set("ZT_AUTH_ROOT", auth_.path().string());
    env_.set("ZT_API_BASE_URL", server_.base_url());
    env_.set("ZT_CONFIG_DIR", home_.path().string());
    env_.set("BROWSER", zt_test::built_program("ztr_vellum/fake_browser").string());
    env_.set("ZTR_WEB_APP_PAGE_ROOT", server_.base_url());
    for (const char* name : {"ZT_TRANSLATOR_API_URL", "ZT_TRANSLATOR_API_TIMEOUT",
                             "ZT_TRANSLATOR_CLIENT_VERSION", "ZT_APP_NAME"}) {
      env_.unset(name);
    }
  }

  bool browser_called() const {
    for (const auto& request : server_.requests()) {
      if (request.path.rfind("/desktop-login", 0) == 0) return true;
    }
    return false;
  }

  zt_test::TempDir auth_{"ztv-auth"};
  zt_test::TempDir home_{"ztv-home"};
  zt_test::FakeHttpServer server_;
  zt_test::ScopedEnv env_;
};

// ------------------------------------------------------------------------------------------
// Error family

TEST(TranslatorErrorFamily, CarriesMessageCodeAndObjectData) {
  const tg::TranslatorApiModelError e("m", 201401, Json{{"k", 1}});
  const tg::TranslatorApiError& base = e;
  EXPECT_STREQ(base.what(), "m");
  EXPECT_EQ(base.message(), "m");
  EXPECT_EQ(base.errcode(), 201401);
  EXPECT_EQ(base.data(), (Json{{"k", 1}}));
  const ztr_vellum::platform::RuntimeError& runtime = e;
  EXPECT_EQ(runtime.cause(), nullptr);

  for (const auto& given : {std::optional<Json>{}, std::optional<Json>{Json::object()},
                            std::optional<Json>{Json(nullptr)}}) {
    const tg::TranslatorApiError plain("x", std::nullopt, given);
    EXPECT_TRUE(plain.data().is_object());
    EXPECT_TRUE(plain.data().empty());
    EXPECT_FALSE(plain.errcode().has_value());
  }
}

TEST(TranslatorErrorFamily, DocumentationTexts) {
  EXPECT_EQ(tg::TranslatorApiError::doc(), "服务端翻译 API 返回的业务错误。");
  EXPECT_EQ(tg::TranslatorApiAuthError::doc(), "Zantaro 登录信息缺失、过期或签名无效。");
  EXPECT_EQ(tg::TranslatorApiNotEnoughError::doc(), "用户翻译额度不足。");
  EXPECT_EQ(tg::TranslatorApiModelError::doc(), "翻译模型不存在、不可用或参数无效。");
  EXPECT_EQ(tg::TranslatorApiServerError::doc(), "翻译 API 服务不可用或返回格式异常。");
  EXPECT_EQ(tg::TranslatorApiLLMError::doc(), "服务端 LLM 调用失败或返回格式异常。");
}

// ------------------------------------------------------------------------------------------
// Time-out setting

TEST(TranslatorTimeout, Table) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::optional<std::string>, double>> cases = {
      {std::nullopt, 30.0}, {"", 30.0},     {"   ", 30.0}, {"abc", 30.0},   {"0x10", 30.0},
      {"1__0", 30.0},       {"0.5", 1.0},   {"0", 1.0},    {"1", 1.0},      {"-3", 1.0},
      {"nan", 1.0},         {"-inf", 1.0},  {" 2.5 ", 2.5}, {"1_0.5", 10.5}, {"inf", kInf},
      {"Infinity", kInf},   {"1e3", 1000.0},
  };
  for (const auto& [text, expected] : cases) {
    zt_test::ScopedEnv env;
    if (text) {
      env.set("ZT_TRANSLATOR_API_TIMEOUT", *text);
    } else {
      env.unset("ZT_TRANSLATOR_API_TIMEOUT");
    }
    EXPECT_EQ(tg::detail::_timeout_seconds(), expected) << (text ? *text : "<unset>");
  }
}

// ------------------------------------------------------------------------------------------
// Envelope check

TEST(TranslatorEnvelope, ErrorTable) {
  struct Case {
    std::string body;
    std::string kind;
    std::optional<long long> errcode;
    std::string message;
  };
  const std::string unknown = "翻译 API 返回未知错误";
  const std::vector<Case> cases = {
      {R"({"errcode": NaN})", "Base", std::nullopt, unknown},
      {R"({"errcode": "0", "errmsg": "e"})", "Base", 0, "e"},
      {R"({"errcode": "200201"})", "NotEnough", 200201, unknown},
      {R"({"errcode": 200201.7})", "NotEnough", 200201, unknown},
      {R"({"errcode": " \u0663 "})", "Base", 3, unknown},
      {R"({"errcode": "1_0"})", "Base", 10, unknown},
      {R"({"errcode": "1.5"})", "Base", std::nullopt, unknown},
      {R"({})", "Base", std::nullopt, unknown},
      {R"({"errcode": null})", "Base", std::nullopt, unknown},
      {R"({"errcode": [1]})", "Base", std::nullopt, unknown},
      {R"({"errcode": true})", "Base", 1, unknown},
      {R"({"errcode": 200100})", "Base", 200100, unknown},
      {R"({"errcode": 200101})", "Auth", 200101, unknown},
      {R"({"errcode": 200106})", "Auth", 200106, unknown},
      {R"({"errcode": 200107})", "Base", 200107, unknown},
      {R"({"errcode": 200499})", "Base", 200499, unknown},
      {R"({"errcode": 200500})", "Server", 200500, unknown},
      {R"({"errcode": 201500})", "Server", 201500, unknown},
      {R"({"errcode": 201401})", "Model", 201401, unknown},
      {R"({"errcode": 201501})", "LLM", 201501, unknown},
      {R"({"errcode": -5})", "Base", -5, unknown},
      {R"({"errcode": 1, "errmsg": "", "message": "second"})", "Base", 1, "second"},
      {R"({"errcode": 1, "errmsg": 0, "message": "second"})", "Base", 1, "second"},
      {R"({"errcode": 1, "errmsg": 12})", "Base", 1, "12"},
      {R"({"errcode": 1, "errmsg": 1.5})", "Base", 1, "1.5"},
      {R"({"errcode": 1, "errmsg": ["a"]})", "Base", 1, "['a']"},
      {R"({"errcode": 1e300})", "Server", std::numeric_limits<long long>::max(), unknown},
      {R"({"errcode": 1, "errmsg": 1e400})", "Base", 1, "inf"},  // beyond a double's range
      // Integers beyond 64 bits: the class follows the exact value, the errcode saturates.
      {R"({"errcode": 123456789012345678901234567890})", "Server",
       std::numeric_limits<long long>::max(), unknown},
      {R"({"errcode": -123456789012345678901234567890})", "Base",
       std::numeric_limits<long long>::min(), unknown},
      {R"({"errcode": 18446744073709551616})", "Server", std::numeric_limits<long long>::max(), unknown},
      {"{\"errcode\": 2" + std::string(399, '0') + "}", "Server",
       std::numeric_limits<long long>::max(), unknown},
      {"{\"errcode\": -2" + std::string(399, '0') + "}", "Base",
       std::numeric_limits<long long>::min(), unknown},
  };
  for (const auto& c : cases) {
    const Json obj = parse_json(c.body);
    const Outcome out = outcome_of([&] { tg::detail::_handle_response(obj); });
    EXPECT_EQ(out.kind, c.kind) << c.body;
    EXPECT_EQ(out.errcode, c.errcode) << c.body;
    EXPECT_EQ(out.message, c.message) << c.body;
  }
}

TEST(TranslatorEnvelope, SuccessAndData) {
  EXPECT_EQ(tg::detail::_handle_response(parse_json(R"({"errcode": 0, "data": {"a": 1}})")),
            (Json{{"a", 1}}));
  for (const char* body : {R"({"errcode": 0})", R"({"errcode": 0.0, "data": [1]})",
                           R"({"errcode": -0.0, "data": null})", R"({"errcode": false})",
                           R"({"errcode": 1e-400})"}) {
    const Json data = tg::detail::_handle_response(parse_json(body));
    EXPECT_TRUE(data.is_object() && data.empty()) << body;
  }
  // An error keeps the envelope's data object.
  const Outcome out = outcome_of([] {
    tg::detail::_handle_response(
        parse_json(R"({"errcode": 200201, "errmsg": "额度不足", "data": {"left": 0}})"));
  });
  EXPECT_EQ(out.kind, "NotEnough");
  EXPECT_EQ(out.message, "额度不足");
  EXPECT_EQ(out.data, (Json{{"left", 0}}));
  // An infinite errcode is an overflow outside the family.
  EXPECT_EQ(outcome_of([] { tg::detail::_handle_response(parse_json(R"({"errcode": Infinity})")); })
                .kind,
            "other:overflow");
}

// Small maps are searched in order and larger ones through an index: every key is found and
// keeps its first place whatever the size, and assigning again replaces in place.
TEST(TranslatorOrderedMap, FindsEveryKeyInItsFirstPlaceAtEverySize) {
  tg::OrderedMap<int> map;
  for (int n = 1; n <= 20; ++n) {
    map["k" + std::to_string(n)] = n;
    map["k1"] = -n;  // an existing key: its value changes, its place does not
    ASSERT_EQ(map.size(), static_cast<std::size_t>(n));
    for (int i = 1; i <= n; ++i) {
      ASSERT_NE(map.find("k" + std::to_string(i)), nullptr) << n << " " << i;
      EXPECT_EQ(map.at("k" + std::to_string(i)), i == 1 ? -n : i);
    }
    EXPECT_FALSE(map.contains("k" + std::to_string(n + 1)));
    EXPECT_EQ(map.find("k0"), nullptr);
  }
  int place = 0;
  for (const auto& [key, value] : map) EXPECT_EQ(key, "k" + std::to_string(++place));
  EXPECT_EQ(place, 20);
}

TEST(TranslatorIntegerRule, Table) {
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {R"(12)", 12},         {R"(" 12 ")", 12},      {R"("+7")", 7},      {R"("-7")", -7},
      {R"("1_000")", 1000},  {R"("007")", 7},        {R"("\u0663")", 3},  {R"("１２")", 12},
      {R"("1.5")", {}},      {R"("1e3")", {}},       {R"("abc")", {}},    {R"("0x10")", {}},
      {R"("")", {}},         {R"("1__0")", {}},      {R"("_1")", {}},     {R"("1_")", {}},
      {R"("+")", {}},        {R"(3.9)", 3},          {R"(-2.9)", -2},     {R"(true)", 1},
      {R"(false)", 0},       {R"(NaN)", {}},         {R"(null)", {}},     {R"([1])", {}},
      {R"({"a": 1})", {}},   {R"("99999999999999999999")", std::numeric_limits<long long>::max()},
      {R"(-1e300)", std::numeric_limits<long long>::min()},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(tg::detail::_optional_int(parse_json(text)), expected) << text;
  }
  EXPECT_THROW(tg::detail::_optional_int(parse_json("-Infinity")), std::overflow_error);
}

// ------------------------------------------------------------------------------------------
// Messages of HTTP error answers

TEST(TranslatorHttpErrorText, Table) {
  const std::string page(1000, 'x');
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "中";
  std::string wide300;
  for (int i = 0; i < 300; ++i) wide300 += "中";
  const std::vector<std::tuple<long long, std::string, std::string>> cases = {
      {404, "", "翻译服务器 HTTP 错误: 404; "},
      {502, page, "翻译服务器 HTTP 错误: 502; " + page.substr(0, 300)},
      {500, wide, "翻译服务器 HTTP 错误: 500; " + wide300},
      {401, R"({"detail": "bad sign"})", "翻译 API 请求失败: bad sign"},
      {401, R"({"detail": "  "})", "翻译 API 请求失败:   "},
      {400, R"({"detail": ""})", R"(翻译服务器 HTTP 错误: 400; {"detail": ""})"},
      {400, R"([1])", "翻译服务器 HTTP 错误: 400; [1]"},
      {422, R"({"detail": [{"loc": ["body", 2], "msg": "M"}]})", "翻译 API 请求校验失败: body.2: M"},
      {422, R"({"detail": [{"loc": ["body", 2], "msg": ""}]})", "翻译 API 请求校验失败: body.2"},
      {422, R"({"detail": [{"loc": [], "msg": "M"}]})", "翻译 API 请求校验失败: M"},
      {422, R"({"detail": [{"msg": "M:"}, {"loc": ["a:"], "msg": " b "}]})",
       "翻译 API 请求校验失败: M; a::  b"},
      {422, R"({"detail": [{"loc": [], "msg": null}, 3]})",
       R"(翻译服务器 HTTP 错误: 422; {"detail": [{"loc": [], "msg": null}, 3]})"},
      {422, R"({"detail": [1, 2, 3, 4, 5, {"msg": "late"}]})",
       R"(翻译服务器 HTTP 错误: 422; {"detail": [1, 2, 3, 4, 5, {"msg": "late"}]})"},
      {422,
       R"({"detail": [{"msg": "1"}, {"msg": "2"}, {"msg": "3"}, {"msg": "4"}, {"msg": "5"}, {"msg": "6"}, {"msg": "7"}]})",
       "翻译 API 请求校验失败: 1; 2; 3; 4; 5"},
  };
  for (const auto& [status, raw, expected] : cases) {
    EXPECT_EQ(tg::detail::_format_http_error(status, raw), expected) << raw;
  }
}

TEST(TranslatorUtf8Replacing, MaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok 中", "ok 中"},
      {"\xE4\xB8" "A", r + "A"},
      {"\xED\xA0\x80", r + r + r},
      {"\xF0\x80\x80\x80", r + r + r + r},
      {"\xC0\xAF", r + r},
      {"a\xFF", "a" + r},
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, expected] : cases) {
    EXPECT_EQ(ztr_vellum::platform::utf8_replacing_invalid(in), expected);
  }
}

// ------------------------------------------------------------------------------------------
// Transport against the loopback service

// An answer of the service and the error it gives: the kind and the message.
struct AnswerCase {
  int status;
  std::string body;
  std::string kind;
  std::string message;
};

TEST_F(GatewayTest, HttpStatusAnswersMapByStatus) {
  const std::vector<AnswerCase> cases = {
      {404, "", "Base", "翻译服务器 HTTP 错误: 404; "},
      {401, R"({"detail": "expired"})", "Auth", "翻译 API 请求失败: expired"},
      {403, "", "Auth", "翻译服务器 HTTP 错误: 403; "},
      {422, R"({"detail": [{"loc": ["body", 2], "msg": "M"}]})", "Base",
       "翻译 API 请求校验失败: body.2: M"},
      {499, "x", "Base", "翻译服务器 HTTP 错误: 499; x"},
      {500, "\xFF" "ab", "Server", "翻译服务器 HTTP 错误: 500; \xEF\xBF\xBD" "ab"},
      {503, "<html>down</html>", "Server", "翻译服务器 HTTP 错误: 503; <html>down</html>"},
  };
  for (const auto& c : cases) {
    auto reply = json_reply(c.body, c.status);
    reply.content_type = "text/html";
    server_.on("GET", "/translator/models", reply);
    const Outcome out = outcome_of([] { tg::get_translator_models(); });
    EXPECT_EQ(out.kind, c.kind) << c.status;
    EXPECT_EQ(out.errcode, c.status);
    EXPECT_EQ(out.message, c.message) << c.status;
    EXPECT_TRUE(out.data.is_object() && out.data.empty());
  }
}

TEST_F(GatewayTest, RedirectIsNotFollowedAndIsAServerError) {
  auto reply = json_reply("moved", 302);
  reply.headers = {{"Location", server_.base_url() + "/elsewhere"}};
  server_.on("POST", "/translator/translate_groups", reply);
  const Outcome out =
      outcome_of([] { tg::translate_groups_via_api({group("g1", {para("p1", "a")})}, "T"); });
  EXPECT_EQ(out.kind, "Server");
  EXPECT_EQ(out.errcode, 302);
  EXPECT_EQ(out.message, "翻译服务器 HTTP 错误: 302; moved");
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(GatewayTest, SuccessBodiesThatAreNotAnObject) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "翻译服务器返回的 JSON 格式无效。"},
      {"not json", "翻译服务器返回的 JSON 格式无效。"},
      {"\xEF\xBB\xBF{\"errcode\": 0}", "翻译服务器返回的 JSON 格式无效。"},
      {"[]", "翻译服务器返回根节点不是对象。"},
      {"\"text\"", "翻译服务器返回根节点不是对象。"},
  };
  for (const auto& [body, message] : cases) {
    server_.on("GET", "/translator/languages", json_reply(body));
    const Outcome out = outcome_of([] { tg::get_translator_languages(); });
    EXPECT_EQ(out.kind, "Server") << body;
    EXPECT_EQ(out.message, message) << body;
    EXPECT_FALSE(out.errcode.has_value());
  }
}

TEST_F(GatewayTest, NonUtf8SuccessBodyIsADecodeError) {
  server_.on("GET", "/translator/models", json_reply("{\"errcode\": 0, \"x\": \"\xFF\"}"));
  const Outcome out = outcome_of([] { tg::get_translator_models(); });
  EXPECT_EQ(out.kind, "other:decode");
  EXPECT_NE(out.message.find("decode"), std::string::npos);
}

TEST_F(GatewayTest, RefusedConnection) {
  env_.set("ZT_API_BASE_URL", "http://127.0.0.1:" + std::to_string(zt_test::unused_local_port()));
  const Outcome out = outcome_of([] { tg::get_translator_models(); });
  EXPECT_EQ(out.kind, "Server");
  EXPECT_EQ(out.message.rfind("翻译服务器连接失败: ", 0), 0u) << out.message;
  EXPECT_GT(out.message.size(), std::string("翻译服务器连接失败: ").size());
  EXPECT_FALSE(out.errcode.has_value());
}

TEST_F(GatewayTest, SlowAnswerTimesOut) {
  env_.set("ZT_TRANSLATOR_API_TIMEOUT", "0.2");  // floored to one second
  auto reply = json_reply(R"({"errcode": 0, "data": {"models": []}})");
  reply.delay_seconds = 2.5;
  server_.on("GET", "/translator/models", reply);
  const Outcome out = outcome_of([] { tg::get_translator_models(); });
  EXPECT_EQ(out.kind, "Server");
  EXPECT_EQ(out.message, "翻译服务器请求超时。");
  EXPECT_FALSE(out.errcode.has_value());
}

// A server that answers one request with a head promising more body than it sends, then
// closes the connection: the answer breaks while it is being read.
class TruncatingServer {
 public:
  TruncatingServer() {
    fd_ = zt_test::listen_without_accepting(&port_);
    thread_ = std::thread([this] {
      const int client = zt_test::accept_one(fd_);
      if (client < 0) return;
      (void)zt_test::receive_some(client);
      zt_test::send_all(client,
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n"
                        "\r\n{\"err");
      zt_test::close_socket(client);
    });
  }
  ~TruncatingServer() {
    // A connection of its own ends the wait of a server that nobody called.
    zt_test::close_socket(zt_test::connect_to(port_));
    thread_.join();
    zt_test::close_socket(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(GatewayTest, AnswerBrokenWhileReadingPassesThrough) {
  TruncatingServer broken;
  env_.set("ZT_API_BASE_URL", "http://127.0.0.1:" + std::to_string(broken.port()));
  const Outcome out = outcome_of([] { tg::get_translator_models(); });
  EXPECT_EQ(out.kind.rfind("other:", 0), 0u) << out.kind << ": " << out.message;
}

// ------------------------------------------------------------------------------------------
// Translation requests

TEST_F(GatewayTest, GroupRequestBodyByteForByte) {
  env_.set("ZT_TRANSLATOR_CLIENT_VERSION", "2.5.1");
  server_.on("POST", "/translator/translate_groups", json_reply(R"({"errcode": 0, "data": {
      "groups": [
        {"group_id": "g1", "paragraphs": [{"para_id": "p1", "translated_text": " Hello\n"}]},
        {"group_id": "g3", "paragraphs": [{"para_id": "p4", "translated_text": "x"},
                                           {"para_id": "extra", "translated_text": "kept"}]}],
      "task_id": 10, "source_char_count": "12", "model": "m1", "quota_multiplier": 1.5,
      "billable_char_count": 3.9, "available_chars": 0}})"));

  const std::vector<TextGroup> groups = {
      group("g1", {para("p1", " 你好 "), para("p2", "  ")}),
      group("g2", {para("p3", "\u3000")}),
      group("g3", {para("p4", "a\"b\\c\n\t\x01\x7f/")}),
  };
  const tg::TranslatorApiResult result =
      tg::translate_groups_via_api(groups, "T1", {.source_lang = "zh", .target_lang = "fr",
                                                  .model = " m1 "});

  ASSERT_EQ(server_.request_count(), 1u);
  const auto request = server_.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/translator/translate_groups");
  EXPECT_EQ(request.query, "");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // No accept header of its own (the HTTP client's generic "*/*" is all there may be).
  EXPECT_TRUE(!request.has_header("Accept") || request.header("Accept") == "*/*");
  EXPECT_FALSE(request.has_header("X-API-Key"));

  const std::string head =
      "{\"task_id\": \"T1\", \"source_lang\": \"zh\", \"target_lang\": \"fr\", "
      "\"client_app\": \"ztr-vellum-text\", \"client_version\": \"2.5.1\", \"groups\": ["
      "{\"group_id\": \"g1\", \"paragraphs\": [{\"para_id\": \"p1\", \"source_text\": \" 你好 \"}]}, "
      "{\"group_id\": \"g3\", \"paragraphs\": [{\"para_id\": \"p4\", "
      "\"source_text\": \"a\\\"b\\\\c\\n\\t\\u0001\x7f/\"}]}], "
      "\"model\": \"m1\", \"tokenid\": 7, \"timestamp\": ";
  ASSERT_EQ(request.body.substr(0, head.size()), head) << request.body;
  std::smatch m;
  const std::string tail = request.body.substr(head.size());
  ASSERT_TRUE(std::regex_match(tail, m, std::regex(R"re(([0-9.e+-]+), "sign": "([0-9a-f]{32})"\})re")))
      << tail;
  // The signature covers exactly the timestamp text that was sent.
  EXPECT_EQ(m[2].str(), ztr_vellum::platform::md5_hex("tok" + m[1].str()));
  EXPECT_NE(m[1].str().find('.'), std::string::npos);

  ASSERT_TRUE(result.group_translations.has_value());
  EXPECT_TRUE(result.translations.empty());
  const auto& gt = *result.group_translations;
  ASSERT_EQ(gt.size(), 2u);
  EXPECT_EQ(gt.begin()->first, "g1");
  EXPECT_EQ(gt.at("g1").at("p1"), "Hello");
  EXPECT_EQ(gt.at("g3").at("extra"), "kept");
  EXPECT_EQ(result.task_id, "10");
  EXPECT_EQ(result.source_char_count, 12);
  EXPECT_EQ(result.model, "m1");
  EXPECT_EQ(result.quota_multiplier, "1.5");
  EXPECT_EQ(result.billable_char_count, 3);
  EXPECT_EQ(result.available_chars, 0);
  EXPECT_FALSE(browser_called());
}

TEST_F(GatewayTest, ParagraphRequestAndResult) {
  server_.on("POST", "/translator/translate_paragraphs", json_reply(R"({"errcode": 0, "data": {
      "paragraphs": [{"para_id": "p1", "translated_text": "first"},
                     {"para_id": "p1", "translated_text": " later "},
                     {"para_id": "p2", "translated_text": "   "}],
      "quota_multiplier": 0, "source_char_count": "1.5", "available_chars": "many"}})"));
  const auto result =
      tg::translate_paragraphs_via_api({para("p1", "甲"), para("p2", "乙")}, "   ", with_model("  "));
  const auto request = server_.requests().at(0);
  const std::string head =
      "{\"task_id\": \"   \", \"source_lang\": \"zh\", \"target_lang\": \"en\", "
      "\"client_app\": \"ztr-vellum-text\", \"client_version\": \"1.0\", \"paragraphs\": ["
      "{\"para_id\": \"p1\", \"source_text\": \"甲\"}, {\"para_id\": \"p2\", \"source_text\": \"乙\"}], "
      "\"tokenid\": 7, \"timestamp\": ";
  EXPECT_EQ(request.body.substr(0, head.size()), head) << request.body;
  EXPECT_FALSE(result.group_translations.has_value());
  ASSERT_EQ(result.translations.size(), 2u);
  EXPECT_EQ(result.translations.begin()->first, "p1");
  EXPECT_EQ(result.translations.at("p1"), "later");
  EXPECT_EQ(result.translations.at("p2"), "");
  EXPECT_EQ(result.quota_multiplier, "");
  EXPECT_EQ(result.source_char_count, 0);
  EXPECT_EQ(result.billable_char_count, 0);
  EXPECT_FALSE(result.available_chars.has_value());
}

TEST_F(GatewayTest, NothingToTranslateSendsNothingAndSignsNobodyIn) {
  // Without a stored token any sign-in would have to start the browser.
  std::filesystem::remove(auth_ / "localStorage.json");

  const auto empty = tg::translate_groups_via_api({}, "");
  ASSERT_TRUE(empty.group_translations.has_value());
  EXPECT_TRUE(empty.group_translations->empty());
  EXPECT_TRUE(empty.translations.empty());

  const auto blank = tg::translate_groups_via_api(
      {group("g1", {para("p1", "  ")}), group("g2", {para("p2", "\u3000")})}, "T");
  ASSERT_TRUE(blank.group_translations.has_value());
  EXPECT_TRUE(blank.group_translations->empty());
  EXPECT_EQ(blank.source_char_count, 0);

  const auto flat = tg::translate_paragraphs_via_api({para("p1", " \t ")}, "T");
  EXPECT_FALSE(flat.group_translations.has_value());
  EXPECT_FALSE(tg::translate_paragraphs_via_api({}, "").group_translations.has_value());

  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(browser_called());
}

TEST_F(GatewayTest, FailedSignInSendsNothingAndIsAnAuthError) {
  // No stored token: the call signs in through the browser, and the service refuses the code.
  std::filesystem::remove(auth_ / "localStorage.json");
  env_.set("ZT_CONFIG_DATA_ROOT", (home_ / "data").string());
  env_.unset("ZTR_WEB_APP_LOCAL");
  env_.unset("ZTR_DESKTOP_CLIENT_ID");
  server_.on("GET", "/desktop-login/", [](const zt_test::RecordedRequest& r) {
    zt_test::CannedReply reply;
    reply.status = 302;
    reply.content_type = "text/html";
    reply.headers = {{"Location", r.param("redirect_uri") + "?" +
                                      ztr_vellum::platform::encode_query(
                                          {{"code", "c-1"}, {"state", r.param("state")}})}};
    return reply;
  });
  server_.on("POST", "/auth/desktop/token", json_reply(R"({"errmsg": "invalid_grant"})", 400));

  std::string token_error;
  try {
    ztr_vellum::account_api::get_zantaro_token("Zantaro");
  } catch (const ztr_vellum::account_api::ZantaroTokenError& e) {
    token_error = e.what();
  }
  ASSERT_FALSE(token_error.empty());
  EXPECT_TRUE(browser_called());  // the mark the other tests look for

  try {
    tg::translate_groups_via_api({group("g1", {para("p1", "a")})}, "T");
    FAIL() << "no error";
  } catch (const tg::TranslatorApiAuthError& e) {
    EXPECT_EQ(e.what(), token_error);
    EXPECT_EQ(e.errcode(), 200101);
    EXPECT_TRUE(e.data().is_object() && e.data().empty());
    EXPECT_THROW(std::rethrow_exception(e.cause()), ztr_vellum::account_api::ZantaroTokenError);
  }
  for (const auto& request : server_.requests()) {
    EXPECT_EQ(request.path.rfind("/translator", 0), std::string::npos) << request.path;
  }
}

TEST_F(GatewayTest, EmptyTaskIdIsRefusedBeforeAnythingIsSent) {
  for (const auto& call : std::vector<std::function<void()>>{
           [] { tg::translate_groups_via_api({group("g1", {para("p1", " ")})}, ""); },
           [] { tg::translate_paragraphs_via_api({para("p1", "a")}, ""); }}) {
    const Outcome out = outcome_of(call);
    EXPECT_EQ(out.kind, "Base");
    EXPECT_EQ(out.message, "task_id 不能为空。");
    EXPECT_FALSE(out.errcode.has_value());
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(GatewayTest, EnvelopeErrorOfATranslateCall) {
  server_.on("POST", "/translator/translate_groups",
             json_reply(R"({"errcode": 200201, "errmsg": "额度不足", "data": {"need": 5}})"));
  const Outcome out =
      outcome_of([] { tg::translate_groups_via_api({group("g1", {para("p1", "a")})}, "T"); });
  EXPECT_EQ(out.kind, "NotEnough");
  EXPECT_EQ(out.errcode, 200201);
  EXPECT_EQ(out.data, (Json{{"need", 5}}));
}

// The service issued the token that the request was signed with and may quote it: no message of
// the family holds it, whatever part of the answer quotes it.
TEST_F(GatewayTest, MessagesQuotingTheSigningTokenMaskIt) {
  const std::string token = "tok-5e1f0a9b77";
  zt_test::write_token_file(auth_.path(), token);
  const std::vector<AnswerCase> cases = {
      {401, R"({"detail": "token tok-5e1f0a9b77 rejected"})", "Auth", "翻译 API 请求失败: token *** rejected"},
      {403, R"({"detail": [{"loc": ["header", "tok-5e1f0a9b77"], "msg": "tok-5e1f0a9b77 expired"}]})", "Auth",
       "翻译 API 请求校验失败: header.***: *** expired"},
      {500, "token tok-5e1f0a9b77 rejected", "Server", "翻译服务器 HTTP 错误: 500; token *** rejected"},
      {200, R"({"errcode": 200102, "errmsg": "tok-5e1f0a9b77"})", "Auth", "***"},
      {200, R"({"errcode": 123, "errmsg": {"token": "tok-5e1f0a9b77"}})", "Base", "{'token': '***'}"},
  };
  for (const auto& c : cases) {
    server_.on("POST", "/translator/translate_groups", json_reply(c.body, c.status));
    const Outcome out =
        outcome_of([] { tg::translate_groups_via_api({group("g1", {para("p1", "a")})}, "T"); });
    EXPECT_EQ(out.kind, c.kind) << c.body;
    EXPECT_EQ(out.message, c.message) << c.body;
  }
  // An unknown group the service names is quoted masked too.
  server_.on("POST", "/translator/translate_groups",
             json_reply(R"({"errcode": 0, "data": {"groups": [{"group_id": "g1", "paragraphs": [{"para_id": "p1", "translated_text": "A"}]},
                                                      {"group_id": "tok-5e1f0a9b77", "paragraphs": []}]}})"));
  EXPECT_EQ(outcome_of([] { tg::translate_groups_via_api({group("g1", {para("p1", "a")})}, "T"); }).message,
            "翻译服务端结果包含未知分组: ['***']");
}

TEST_F(GatewayTest, GroupResultValidationFailures) {
  const std::vector<TextGroup> groups = {
      group("g1", {para("p1", "a"), para("p2", "b")}),
      group("g2", {para("p5", "c"), para("p6", "d"), para("p7", "e")}),
      group("g3", {para("p8", "f")}),
      group("g4", {para("p9", " ")}),  // all blank: neither sent nor expected
  };
  const std::string g1 = R"({"group_id": "g1", "paragraphs": [{"para_id": "p1", "translated_text": "A"},
                                                             {"para_id": "p2", "translated_text": "B"}]})";
  const std::string g2 = R"({"group_id": "g2", "paragraphs": [{"para_id": "p5", "translated_text": "C"},
                                                             {"para_id": "p6", "translated_text": "D"},
                                                             {"para_id": "p7", "translated_text": "E"}]})";
  const std::string g3 = R"({"group_id": "g3", "paragraphs": [{"para_id": "p8", "translated_text": "F"}]})";
  auto answer = [](const std::string& groups_json) {
    return R"({"errcode": 0, "data": {"groups": )" + groups_json + "}}";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"errcode": 0, "data": []})", "翻译服务端返回结果缺少 groups 数组。"},
      {R"({"errcode": 0, "data": {"groups": {}}})", "翻译服务端返回结果缺少 groups 数组。"},
      {answer("[" + g1 + ", " + g1 + "]"), "翻译服务端结果包含重复分组: g1"},
      {answer("[" + g1 + ", " + g3 + R"(, {"group_id": "gx", "paragraphs": []}])"),
       "翻译服务端结果缺少分组翻译: ['g2']"},
      {answer("[" + g1 + ", " + g2 + ", " + g3 + R"(, {"group_id": "gx", "paragraphs": []}])"),
       "翻译服务端结果包含未知分组: ['gx']"},
      {answer("[" + g1 + R"(, {"group_id": "g2", "paragraphs": [{"para_id": "p7", "translated_text": "E"},
                                                             {"para_id": 5, "translated_text": "C"},
                                                             {"para_id": "p6", "translated_text": null}]},
              {"group_id": "g3", "paragraphs": []}])"),
       "翻译服务端结果缺少段落翻译: g2: ['p5', 'p6']"},
      {answer("[" + g2 + ", " + g3 + R"(, 7, {"group_id": 1, "paragraphs": []},
              {"group_id": "g1", "paragraphs": {}}])"),
       "翻译服务端结果缺少分组翻译: ['g1']"},
  };
  for (const auto& [body, message] : cases) {
    server_.on("POST", "/translator/translate_groups", json_reply(body));
    const Outcome out = outcome_of([&] { tg::translate_groups_via_api(groups, "T"); });
    EXPECT_EQ(out.kind, "Server") << body;
    EXPECT_EQ(out.message, message) << body;
    EXPECT_FALSE(out.errcode.has_value());
    EXPECT_TRUE(out.data.empty());
  }
  // The sent body carries only the groups with text.
  const auto last = parse_json(server_.requests().back().body);
  EXPECT_EQ(last["groups"].size(), 3u);
}

TEST_F(GatewayTest, ParagraphResultValidationFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"errcode": 0, "data": {"paragraphs": null}})", "翻译服务器返回结果缺少 paragraphs 数组。"},
      {R"({"errcode": 0})", "翻译服务器返回结果缺少 paragraphs 数组。"},
      {R"({"errcode": 0, "data": {"paragraphs": [{"para_id": "p1", "translated_text": "A"}]}})",
       "翻译服务器结果缺少段落翻译: ['p2', 'p2']"},
  };
  for (const auto& [body, message] : cases) {
    server_.on("POST", "/translator/translate_paragraphs", json_reply(body));
    const Outcome out = outcome_of([] {
      tg::translate_paragraphs_via_api({para("p1", "a"), para("p2", "b"), para("p2", "c")}, "T");
    });
    EXPECT_EQ(out.kind, "Server") << body;
    EXPECT_EQ(out.message, message) << body;
  }
}

TEST_F(GatewayTest, InfiniteCountEscapesAsOverflow) {
  server_.on("POST", "/translator/translate_paragraphs", json_reply(R"({"errcode": 0, "data": {
      "paragraphs": [{"para_id": "p1", "translated_text": "A"}], "source_char_count": Infinity}})"));
  EXPECT_EQ(outcome_of([] { tg::translate_paragraphs_via_api({para("p1", "a")}, "T"); }).kind,
            "other:overflow");
}

// ------------------------------------------------------------------------------------------
// Catalogues

TEST_F(GatewayTest, ModelCatalogueEntryRules) {
  server_.on("GET", "/translator/models", json_reply(R"({"errcode": 0, "data": {
      "default_model": "not-listed",
      "models": [
        "loose", {"model": ""}, {"model": null}, {"model": 0},
        {"model": 7, "is_default": "false", "quota_multiplier": 10},
        {"model": "  m  ", "is_default": 0, "quota_multiplier": 1.5, "display_name": "M", "description": 0},
        {"model": "z", "quota_multiplier": 0}]}})"));
  const auto result = tg::get_translator_models();
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/translator/models");
  EXPECT_EQ(request.body, "");
  EXPECT_FALSE(request.has_header("Content-Type"));
  EXPECT_TRUE(!request.has_header("Accept") || request.header("Accept") == "*/*");
  EXPECT_FALSE(request.has_header("X-API-Key"));

  EXPECT_EQ(result.default_model, "not-listed");
  ASSERT_EQ(result.models.size(), 3u);
  EXPECT_EQ(result.models[0].model, "7");
  EXPECT_TRUE(result.models[0].is_default);
  EXPECT_EQ(result.models[0].quota_multiplier, "10");
  EXPECT_EQ(result.models[1].model, "  m  ");
  EXPECT_FALSE(result.models[1].is_default);
  EXPECT_EQ(result.models[1].quota_multiplier, "1.5");
  EXPECT_EQ(result.models[1].display_name, "M");
  EXPECT_EQ(result.models[1].description, "");
  EXPECT_EQ(result.models[2].quota_multiplier, "");
  EXPECT_FALSE(result.models[2].is_default);
}

TEST_F(GatewayTest, ModelCatalogueEmptyAndMissing) {
  server_.on("GET", "/translator/models", json_reply(R"({"errcode": 0, "data": {"models": []}})"));
  const auto empty = tg::get_translator_models();
  EXPECT_TRUE(empty.models.empty());
  EXPECT_EQ(empty.default_model, "");

  server_.on("GET", "/translator/models", json_reply(R"({"errcode": 0, "data": {"models": {}}})"));
  const Outcome out = outcome_of([] { tg::get_translator_models(); });
  EXPECT_EQ(out.kind, "Server");
  EXPECT_EQ(out.message, "翻译服务器返回结果缺少 models 数组。");
}

TEST_F(GatewayTest, LanguageCatalogueEntryRules) {
  server_.on("GET", "/translator/languages", json_reply(R"({"errcode": 0, "data": {"languages": [
      {"code": " en ", "display_name": " English "},
      {"code": "   "}, 3, {"code": null},
      {"code": "fr", "supports_source": null, "supports_target": "no", "direction": ""},
      {"code": "ar", "direction": "rtl", "supports_source": 0, "supports_target": []}]}})"));
  const auto result = tg::get_translator_languages();
  ASSERT_EQ(result.languages.size(), 3u);
  const auto& en = result.languages[0];
  EXPECT_EQ(en.code, "en");
  EXPECT_EQ(en.display_name, " English ");
  EXPECT_EQ(en.direction, "ltr");
  EXPECT_TRUE(en.supports_source);
  EXPECT_TRUE(en.supports_target);
  const auto& fr = result.languages[1];
  EXPECT_EQ(fr.direction, "ltr");
  EXPECT_FALSE(fr.supports_source);
  EXPECT_TRUE(fr.supports_target);
  const auto& ar = result.languages[2];
  EXPECT_EQ(ar.direction, "rtl");
  EXPECT_FALSE(ar.supports_source);
  EXPECT_FALSE(ar.supports_target);
}

TEST_F(GatewayTest, LanguageCatalogueFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"errcode": 0, "data": {}})", "翻译服务器返回结果缺少 languages 数组。"},
      {R"({"errcode": 0, "data": {"languages": []}})", "翻译服务器返回的语言列表为空。"},
      {R"({"errcode": 0, "data": {"languages": [{"code": " "}, "en"]}})", "翻译服务器返回的语言列表为空。"},
  };
  for (const auto& [body, message] : cases) {
    server_.on("GET", "/translator/languages", json_reply(body));
    const Outcome out = outcome_of([] { tg::get_translator_languages(); });
    EXPECT_EQ(out.kind, "Server") << body;
    EXPECT_EQ(out.message, message) << body;
  }
  server_.on("GET", "/translator/languages", json_reply(R"({"errcode": 201401, "errmsg": "no"})"));
  EXPECT_EQ(outcome_of([] { tg::get_translator_languages(); }).kind, "Model");
}

}  // namespace
