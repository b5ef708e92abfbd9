// Black-box tests of the built programs with JSON from outside that is more than plain JSON: a
// value that has no JSON form (NaN, an infinity), and nesting thousands deep. Each program runs
// on the smallest stack a user's program has (2 MiB: the Windows programs' reserve; on POSIX a
// stack limit set before the program starts), and every answer ends through the program's normal
// failure road, with its message, never with a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/token_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace zp = ztr_vellum::platform;
using zp::Json;
using zp::parse_json;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// `program` with `args` on a 2 MiB stack.
zt_test::ProgramResult run_on_small_stack(const std::string& program, std::vector<std::string> args,
                                          Env env, const fs::path& cwd) {
  zt_test::ProgramOptions o;
  const fs::path built = zt_test::built_program(program);
#ifdef _WIN32
  // The programs are linked with the default reserve of 2 MiB: run as built.
  const fs::path started = built;
  o.args = std::move(args);
#else
  const fs::path started = "/bin/sh";
  o.args = {"-c", "ulimit -s 2048 && exec \"$0\" \"$@\"", zp::path_text(built)};
  o.args.insert(o.args.end(), args.begin(), args.end());
#endif
  o.env = std::move(env);
  o.cwd = cwd;
  o.timeout_seconds = 60;
  return zt_test::run_program(started, o);
}

// An array nested `levels` deep around one number.
std::string nested(std::size_t levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

// A refusal whose message is a list: its text is the list's display form, made by walking it.
std::string refusal(std::size_t levels) { return R"({"errcode": 5, "errmsg": )" + nested(levels) + "}"; }

// Past the limit: as deep as the reader once took (the issue's answer: 9,990 levels, 20 KB).
constexpr std::size_t kDeep = 9990;

// The last line of a program's output (CR LF or LF line ends).
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t at = text.find_last_of('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

// Whether a text holds one of the literals that only this system's reader takes.
bool has_non_json_literal(const std::string& text) {
  return text.find("NaN") != std::string::npos || text.find("Infinity") != std::string::npos;
}

const char* kDrawing = R"({"task_id": "", "source_lang": "zh", "target_lang": "en", "entities": [
    {"handle": "A1", "type": "TEXT", "text": "柱", "style": "S", "height": 2.5, "rotation": 0.0,
     "insert_point": [1.0, 2.0]}]})";

class DriverOnASmallStack : public ::testing::Test {
 protected:
  void SetUp() override {
    zt_test::write_token_file(tmp / "auth");  // signed in
    tmp.write("cfg/model-info.json",
              R"({"default_model": "std", "models": [{"model": "std", "display_name": "Standard",
                  "description": "", "quota_multiplier": "1", "is_default": true}], "schema_version": 1})");
  }

  zt_test::ProgramResult run(std::vector<std::string> args) {
    return run_on_small_stack("ztr_vellum/notes_cli", std::move(args),
                              zt_test::driver_environment(tmp.path(), fake.base_url()), tmp.path());
  }

  // A run of `input` (the drawing's text) with a status file of the panel's: its exit line, and
  // the status of both status files, which must agree.
  std::string run_drawing(const std::string& input, const std::string& task, zt_test::ProgramResult& r) {
    const fs::path file = tmp.write("job/" + task + ".json", input);
    const fs::path panel = tmp / (task + "-panel.json");
    r = run({"-i", zp::path_text(file), "--task-id", task, "--status-file", zp::path_text(panel)});
    const Json stable = parse_json(zt_test::slurp(tmp / "logs" / "dist-run-log" / "palette-status.json"));
    const Json given = parse_json(zt_test::slurp(panel));
    EXPECT_EQ(stable["status"], given["status"]);
    EXPECT_EQ(stable["error"], given["error"]);
    return last_line(r.out) + " " + given["status"].get<std::string>();
  }

  zt_test::TempDir tmp{"ztlim"};
  zt_test::FakeHttpServer fake;
};

TEST_F(DriverOnASmallStack, ADeepAnswerIsTheInvalidAnswerOfTheCatalogueCommand) {
  // At the limit the answer is taken: the refusal's text is the whole list, recorded in the
  // snapshot.
  const std::string at_limit = nested(zp::kMaxJsonNesting - 1);
  fake.on("GET", "/translator/models", zt_test::CannedReply{.body = refusal(zp::kMaxJsonNesting - 1)});
  auto r = run({"--models"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, zp::to_platform_text("[ERROR] 模型列表刷新失败：" + at_limit + "\n"));
  EXPECT_EQ(parse_json(zt_test::slurp(tmp / "cfg" / "model-info.json"))["error"], at_limit);

  // Past it: the translator's error for an answer that is not JSON, recorded in the snapshot.
  fake.on("GET", "/translator/models", zt_test::CannedReply{.body = refusal(kDeep)});
  r = run({"--models"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, zp::to_platform_text("[ERROR] 模型列表刷新失败：翻译服务器返回的 JSON 格式无效。\n"));
  EXPECT_EQ(parse_json(zt_test::slurp(tmp / "cfg" / "model-info.json"))["error"], "翻译服务器返回的 JSON 格式无效。");
}

TEST_F(DriverOnASmallStack, ADeepAnswerOrADeepInputFailsTheRunWithItsCode) {
  zt_test::ProgramResult r;
  // The translator's answer: not JSON to the run, the server error (code 32).
  fake.on("POST", "/translator/translate_groups", zt_test::CannedReply{.body = refusal(kDeep)});
  EXPECT_EQ(run_drawing(kDrawing, "answer", r), "exit_code, error_code: [1, 32 ] failed") << r.err;
  EXPECT_NE(r.err.find("[ERROR] 翻译服务器返回的 JSON 格式无效。"), std::string::npos) << r.err;

  // A note's text in the input: the input file's invalid JSON (code 2, as the message names the
  // encoding that was tried), with the depth named in the reader's description.
  std::string input = kDrawing;
  const std::string text = R"("text": "柱")";
  input.replace(input.find(text), text.size(), R"("text": )" + nested(kDeep));
  EXPECT_EQ(run_drawing(input, "input", r), "exit_code, error_code: [1, 2 ] failed") << r.err;
  EXPECT_NE(r.err.find("[ERROR] Invalid JSON format: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("JSON error: Nesting deeper than " + std::to_string(zp::kMaxJsonNesting) + " levels"),
            std::string::npos)
      << r.err;
}

// The QR-code sign-in: the open API's reply, past the nesting limit or with a value that is not
// JSON.
class QrSignInOnASmallStack : public ::testing::Test {
 protected:
  zt_test::ProgramResult sign_in(const std::string& reply) {
    api.on("POST", "/server-ver2.0/open-1.0/user/user/wx_code_login", zt_test::CannedReply{.body = reply});
    const Env env = {{"HOME", zp::path_text(home.path())},
                     {"USERPROFILE", zp::path_text(home.path())},
                     {"APPDATA", zp::path_text(home / "roaming")},
                     {"BROWSER", zp::path_text(zt_test::built_program("ztr_vellum/wx_fake_browser"))},
                     {"ZT_FAKE_WX_CODE", "code-1"},
                     {"ZT_FAKE_WX_REPORT", zp::path_text(home / "browser.jsonl")}};
    return run_on_small_stack("ztr_vellum/wx_qr_login",
                              {"--server-root", api.base_url() + "/server-ver2.0/open-1.0/", "--token-dir",
                               zp::path_text(home / "tokens")},
                              env, home.path());
  }

  fs::path token_file() const { return home / "tokens" / "localStorage.json"; }

  zt_test::FakeHttpServer api;
  zt_test::TempDir home{"wxlim"};
};

TEST_F(QrSignInOnASmallStack, ADeepReplyIsAReplyThatIsNoObject) {
  // At the limit: the refusal's text is the list. (The record that holds the reply nests one
  // level deeper than the reply.)
  auto r = sign_in(refusal(zp::kMaxJsonNesting - 1));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("\"error\": \"" + nested(zp::kMaxJsonNesting - 1) + "\","), std::string::npos) << r.out;
  // Past it: the reply is kept as text, which is no object.
  r = sign_in(refusal(kDeep));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const Json record = parse_json(r.out);
  EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(record["error"], "登录接口返回不是 JSON 对象");
  EXPECT_EQ(record["raw_response"], refusal(kDeep));
  EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(QrSignInOnASmallStack, AUidThatIsNotJsonIsStoredAsNull) {
  // The token file is shared with another program whose reader is strict: one NaN in it and
  // that program reads no sign-in at all.
  for (const char* uid : {"NaN", "Infinity", "-Infinity"}) {
    SCOPED_TRACE(uid);
    const auto r = sign_in(std::string(R"({"errcode": 0, "data": {"tokenid": 3, "token": "tok-nan", "uid": )") + uid +
                           "}}");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string text = zt_test::slurp(token_file());
    EXPECT_FALSE(has_non_json_literal(text)) << text;
    const Json entry = parse_json(text)["__IfcmmfsWwgwe__"];
    EXPECT_EQ(entry, (Json{{"tokenid", 3}, {"token", "tok-nan"}, {"uid", nullptr}}));
    // The printed record, which the panel reads, too.
    EXPECT_FALSE(has_non_json_literal(r.out)) << r.out;
    EXPECT_EQ(parse_json(r.out)["uid"], nullptr);
  }
}

}  // namespace
