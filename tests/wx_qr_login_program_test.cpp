// Black-box tests of the wx_qr_login program: the fake browser plays the user, a loopback fake
// plays the open API.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ztr_vellum::platform::Json;
using ztr_vellum::platform::parse_json;

const std::string kApiPath = "/server-ver2.0/open-1.0/user/user/wx_code_login";
const std::string kToken = "program-secret-9f8e7d";

class WxQrLoginProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.on("POST", kApiPath,
            zt_test::CannedReply{.body = R"({"errcode": 0, "data": {"tokenid": 31, "token": ")" +
                                         kToken + R"(", "uid": "u-1"}})"});
  }

  // `shell_prefix`: commands for /bin/sh to run before the program takes its place (POSIX).
  zt_test::ProgramResult run(std::vector<std::string> args,
                             std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                             const std::string& shell_prefix = "") {
    zt_test::ProgramOptions options;
    const fs::path program = zt_test::built_program("ztr_vellum/wx_qr_login");
    options.args = std::move(args);
    if (!shell_prefix.empty()) {
      options.args.insert(options.args.begin(),
                          {"-c", shell_prefix + " && exec \"$0\" \"$@\"", program.string()});
    }
    // The default token directory lies under APPDATA on Windows, under ~/.config elsewhere.
    options.env = {{"HOME", home_.path().string()},
                   {"USERPROFILE", home_.path().string()},
                   {"APPDATA", (home_ / "roaming").string()},
                   {"BROWSER", zt_test::built_program("ztr_vellum/wx_fake_browser").string()},
                   {"ZT_FAKE_WX_CODE", "cli-code-5"},
                   {"ZT_FAKE_WX_REPORT", (home_ / "browser.jsonl").string()}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.timeout_seconds = 60;
    return zt_test::run_program(shell_prefix.empty() ? program : fs::path("/bin/sh"), options);
  }

  std::string server_root() const { return api_.base_url() + "/server-ver2.0/open-1.0/"; }

  // The fake browser's report of `step`, waited for: the browser may still be writing it when
  // the program has ended. Null when it never came (or the browser reported an error instead).
  Json browser_step(const std::string& step) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::istringstream lines(zt_test::slurp(home_ / "browser.jsonl"));
      for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const Json entry = parse_json(line);
        if (entry["step"] == step) return entry;
        if (entry["step"] == "error") {
          ADD_FAILURE() << "the fake browser failed: " << line;
          return nullptr;
        }
      }
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the fake browser never reported " << step;
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Where the program keeps its token file unless told otherwise.
  fs::path default_parent() const {
#ifdef _WIN32
    return home_ / "roaming";
#else
    return home_ / ".config";
#endif
  }

  zt_test::FakeHttpServer api_;
  zt_test::TempDir home_{"wxcli"};
};

TEST_F(WxQrLoginProgram, DefaultSignInSavesUnderItsOwnNameAndMasksTheOutput) {
  const auto r = run({"--server-root", server_root()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;  // nowhere in full
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  const Json record = parse_json(r.out);
  const fs::path file = default_parent() / "Zantaro-test" / "localStorage.json";
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["code"], "cli-code-5");
  EXPECT_EQ(record["token"], "prog***8e7d");
  EXPECT_EQ(record["data"]["token"], "prog***8e7d");
  EXPECT_EQ(record["raw_response"]["data"]["token"], "prog***8e7d");
  EXPECT_EQ(record["tokenid"], 31);
  EXPECT_EQ(record["token_file"], file.string());
  // Indented by 2, the fields in their order.
  EXPECT_EQ(r.out.rfind(ztr_vellum::platform::to_platform_text(
                            "{\n  \"ok\": true,\n  \"error\": \"\",\n  \"code\": \"cli-code-5\","),
                        0),
            0u)
      << r.out;
  EXPECT_EQ(parse_json(zt_test::slurp(file))["__IfcmmfsWwgwe__"]["token"], kToken);
  ASSERT_EQ(api_.request_count(), 1u);
  EXPECT_EQ(api_.requests()[0].body, "code=cli-code-5&name=zt-open");
}

#ifndef _WIN32
// A save that would take the shared token file past the process's file-size limit fails as on
// a full disk: the sign-in reports it and the file keeps its every byte (the signal that such a
// write raises once ended the program after the file's new end was written, leaving the old
// text followed by part of the new one, which the next save read as no file at all).
TEST_F(WxQrLoginProgram, ASaveBeyondTheFileSizeLimitFailsAndLeavesTheTokenFileAsItWas) {
  const fs::path dir = home_ / "tdir";
  // Another program's member fills the file to just below the limit (16 blocks of 512 bytes).
  std::string before = R"({"other": ")" + std::string(8100, 'o') + R"("})";
  before = ztr_vellum::platform::to_platform_text(std::move(before));
  home_.write("tdir/localStorage.json", before);
  const auto r = run({"--server-root", server_root(), "--token-dir", dir.string()}, {}, "ulimit -f 16");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const Json record = parse_json(r.out);
  EXPECT_EQ(record["ok"], false);
  EXPECT_NE(record["error"].get<std::string>().find("File too large"), std::string::npos) << record;
  EXPECT_EQ(zt_test::slurp(dir / "localStorage.json"), before);
}
#endif

TEST_F(WxQrLoginProgram, ShowTokenNoSaveAndOwnTokenFile) {
  const auto shown = run({"--server-root", server_root(), "--show-token", "--no-save",
                          "--token-dir", (home_ / "tdir").string()});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const Json record = parse_json(shown.out);
  EXPECT_EQ(record["token"], kToken);
  EXPECT_EQ(record["data"]["token"], kToken);
  EXPECT_EQ(record["raw_response"]["data"]["token"], kToken);
  EXPECT_EQ(record["token_file"], "");
  EXPECT_FALSE(fs::exists(home_ / "tdir"));
  EXPECT_FALSE(fs::exists(default_parent()));

  const auto saved = run({"--server-root", server_root(), "--token-dir", (home_ / "tdir").string(),
                          "--token-file", "t.json", "--token-key", "k", "--appname", "Ignored"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(parse_json(zt_test::slurp(home_ / "tdir" / "t.json"))["k"]["tokenid"], 31);
}

TEST_F(WxQrLoginProgram, CodeModeReturnsTheCodeOnly) {
  const auto r = run({"--mode", "code", "--server-root", server_root(), "--state", "my-state"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json record = parse_json(r.out);
  EXPECT_EQ(record["code"], "cli-code-5");
  EXPECT_EQ(record["state"], "my-state");
  EXPECT_EQ(record["token"], "");
  EXPECT_EQ(api_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(default_parent()));
}

TEST_F(WxQrLoginProgram, FailedSignInsEndWithStatusOne) {
  // The wait runs out (no browser; the page's address is never printed).
  const auto waited = run({"--no-browser", "--timeout", "0"});
  EXPECT_EQ(waited.exit_code, 1);
  const Json record = parse_json(waited.out);
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["error"], "等待微信扫码登录超时: 0 秒");
  EXPECT_EQ(zt_test::slurp(home_ / "browser.jsonl"), "");

  // The open API refuses the code: the record is printed.
  api_.on("POST", kApiPath, zt_test::CannedReply{.body = R"({"errcode": 40029, "errmsg": "invalid code"})"});
  const auto refused = run({"--server-root", server_root()});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(parse_json(refused.out)["error"], "invalid code");

  // An error that escapes the sign-in: no record, the error on standard error.
  const auto escaped = run({"--port", "70000", "--no-browser"});
  EXPECT_EQ(escaped.exit_code, 1);
  EXPECT_EQ(escaped.out, "");
  EXPECT_NE(escaped.err.find("70000"), std::string::npos) << escaped.err;

  // A listening address that is not loopback is refused like a failed bind.
  const auto exposed = run({"--host", "0.0.0.0", "--no-browser"});
  EXPECT_EQ(exposed.exit_code, 1);
  EXPECT_EQ(parse_json(exposed.out)["error"].get<std::string>().rfind("启动本地 HTTP 服务失败: ", 0),
            0u);
}

// The open API's answers quote the token it issued or the code it was sent: the printed record
// (and the error on standard error) holds neither in full, and the program's own texts and the
// reply's member names stay as they are, however short the token.
TEST_F(WxQrLoginProgram, QuotedSecretsAreMaskedAndOwnTextsKept) {
  const std::string token = "tok-0123456789";
  const std::string code = "cli\"code%5-x";  // comes back JSON-escaped or percent-encoded
  struct Case {
    std::string name;
    int status;
    std::string body;  // "{form}" stands for the request's form body
    std::string error;  // the printed error; "" for none printed
    std::string err;    // on standard error
  };
  const Case cases[] = {
      {"refusal", 200, R"({"errcode": 5, "errmsg": "token tok-0123456789 refused", "data": {"token": "tok-0123456789"}})",
       "token tok-***6789 refused", ""},
      {"own text", 200, R"({"errcode": 0, "errmsg": "tok-0123456789", "data": {"tokenid": 0, "token": "tok-0123456789"}})",
       "登录成功响应缺少 tokenid/token", ""},
      {"HTTP error", 502, R"({"errmsg": "upstream lost tok-0123456789", "data": {"token": "tok-0123456789"}})",
       R"(请求登录接口失败: HTTP 502: {"errmsg": "upstream lost tok-***6789", "data": {"token": "tok-***6789"}})", ""},
      {"one-character token", 200, R"({"errcode":"0","data":{"tokenid":0,"token":"t"}})",
       "登录成功响应缺少 tokenid/token", ""},
      {"quoted request", 200, R"({"errcode": 40029, "errmsg": "bad form {form}"})",
       "bad form code=cli\"***%5-x&name=zt-open", ""},
      {"quoted JSON", 200, R"({"errcode": 40029, "errmsg": "bad {\"code\": \"cli\\\"code%5-x\"}"})",
       R"(bad {"code": "cli"***%5-x"})", ""},
      {"errcode quoting the token", 200, R"({"errcode": "bad tok-0123456789", "data": {"tokenid": 1, "token": "tok-0123456789"}})",
       "", "[ERROR] 登录接口返回的 errcode 不是整数: 'bad tok-***6789'"},
      // Replies that cannot be read as JSON are shown as their text: the tokens they quote are
      // found by their spelling.
      {"cut short", 200, R"({"errcode": 0, "data": {"tokenid": 31, "token": "tok-0123456789", "uid": "u")",
       "登录接口返回不是 JSON 对象", ""},
      {"cut inside the token", 200, R"({"errcode": 0, "data": {"tokenid": 31, "token": "tok-0123456789)",
       "登录接口返回不是 JSON 对象", ""},
      {"nested too deep", 200,
       R"({"errcode": 0, "data": {"tokenid": 31, "token" : "tok-0123456789", "uid": )" + std::string(600, '[') +
           std::string(600, ']') + "}}",
       "登录接口返回不是 JSON 对象", ""},
      {"HTTP error that is not JSON", 500, R"(upstream said {"token": "tok-0123456789")",
       R"(请求登录接口失败: HTTP 500: upstream said {"token": "tok-***6789")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.on("POST", kApiPath, [c](const zt_test::RecordedRequest& q) {
      std::string body = c.body;
      if (const auto at = body.find("{form}"); at != std::string::npos) body.replace(at, 6, q.body);
      return zt_test::CannedReply{.status = c.status, .body = body};
    });
    const auto r = run({"--server-root", server_root(), "--no-save"}, {{"ZT_FAKE_WX_CODE", code}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The token and the code as they are, percent-encoded and JSON-escaped.
    const std::string secrets[] = {token, code, "cli%22code%255-x", "cli\\\"code"};
    if (c.error.empty()) {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      for (const std::string& secret : secrets) EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
      continue;
    }
    Json record = parse_json(r.out);
    EXPECT_EQ(record["error"], c.error);
    EXPECT_EQ(record["code"], code);  // the record's own field
    record.erase("code");
    std::string texts;  // every text and member name of the rest of the record
    const std::function<void(const Json&)> gather = [&](const Json& v) {
      if (v.is_string()) texts += v.get<std::string>() + "\n";
      if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
          texts += it.key() + "\n";
          gather(it.value());
        }
      }
      if (v.is_array()) {
        for (const Json& item : v) gather(item);
      }
    };
    gather(record);
    for (const std::string& secret : secrets) EXPECT_EQ(texts.find(secret), std::string::npos) << texts;
    if (c.name == "one-character token") {
      EXPECT_EQ(record["raw_response"], parse_json(R"({"errcode": "0", "data": {"tokenid": 0, "token": "***"}})"));
    }
  }
}

TEST_F(WxQrLoginProgram, CommandLineErrorsAndHelp) {
  const std::vector<std::vector<std::string>> bad = {
      {"--mode", "token"}, {"--timeout", "ten"}, {"--port", "1.5"}, {"--bogus"}, {"extra"}};
  for (const auto& args : bad) {
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find("wx_qr_login: error: "), std::string::npos) << r.err;
  }
  EXPECT_EQ(zt_test::slurp(home_ / "browser.jsonl"), "");  // no server started

  const auto help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("独立版 Zantaro 微信扫码登录：本地 HTTP 服务 + 默认浏览器"),
            std::string::npos);
  EXPECT_NE(help.out.find("--show-token"), std::string::npos);
  EXPECT_NE(help.out.find("输出完整 token；默认会遮蔽 token"), std::string::npos);

  // Prefixes of long options and "=" values are understood.
  const auto prefixed = run({"--no-b", "--time=0", "--mo", "code"});
  EXPECT_EQ(prefixed.exit_code, 1);
  EXPECT_EQ(parse_json(prefixed.out)["error"], "等待微信扫码登录超时: 0 秒");
}

// A page that another program serves on this machine, on another loopback port (here the open
// API's fake), posts the right state: it gets 403 and signs no one in; the sign-in page's own
// code, posted after it, is the one exchanged.
TEST_F(WxQrLoginProgram, ACodeFromAPageOnAnotherLoopbackPortIsRefused) {
  const auto r = run({"--server-root", server_root()},
                     {{"ZT_FAKE_WX_FOREIGN_ORIGIN", api_.base_url()}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json foreign = browser_step("foreign");
  EXPECT_EQ(foreign["status"], 403);
  EXPECT_EQ(foreign["body"], "{\"ok\": false, \"error\": \"来源不匹配\"}");
  EXPECT_EQ(parse_json(r.out)["code"], "cli-code-5");
  ASSERT_EQ(api_.request_count(), 1u);
  EXPECT_EQ(api_.requests()[0].body, "code=cli-code-5&name=zt-open");
}

// How long the program stays after its sign-in ended, told by the fake browser, which asks for
// /health until the server has gone and measures by its own clock from its own requests. No
// figure depends on how fast the machine is where a wrong program would pass:
// - once the done page is served the server stays one second more (so the browser gets the
//   page), at least 1000 ms after the browser asked for it;
// - a program that missed the done page would wait its five seconds for it from the code's
//   arrival, so it would be gone 5000 ms or more after the code was sent: the right one is gone
//   about a second after that, which leaves four seconds for a loaded machine;
// - a wait without a code ends at --timeout: measured from the page's request, which comes after
//   the deadline was set unless the program stalls between starting the browser and setting it,
//   two seconds more are the machine's.
TEST_F(WxQrLoginProgram, EndsASecondAfterTheDonePageAndAtItsTimeOut) {
  const auto signed_in = run({"--server-root", server_root()}, {{"ZT_FAKE_WX_WATCH", "1"}});
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.out << signed_in.err;
  const Json after_code = browser_step("gone");
  ASSERT_TRUE(after_code.is_object());
  EXPECT_GE(after_code["after_done_ms"].get<long long>(), 1000) << after_code;
  EXPECT_LT(after_code["after_post_ms"].get<long long>(), 5000) << after_code;

  fs::remove(home_ / "browser.jsonl");
  const auto waited = run({"--server-root", server_root(), "--timeout", "1"},
                          {{"ZT_FAKE_WX_SKIP", "post"}, {"ZT_FAKE_WX_WATCH", "1"}});
  EXPECT_EQ(waited.exit_code, 1) << waited.out << waited.err;
  EXPECT_EQ(parse_json(waited.out)["error"], "等待微信扫码登录超时: 1 秒");
  const Json without_code = browser_step("gone");
  ASSERT_TRUE(without_code.is_object());
  EXPECT_LT(without_code["after_page_ms"].get<long long>(), 3000) << without_code;
}

}  // namespace
