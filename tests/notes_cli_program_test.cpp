// Black-box tests of the built driver against loopback fakes of the maker's services.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/message_box.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/threads.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/skips.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/token_file.hpp"

namespace fs = std::filesystem;
namespace zp = ztr_vellum::platform;
using zp::Json;
using zp::parse_json;
using zt_test::CannedReply;
using zt_test::RecordedRequest;

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

Json envelope(const Json& data, int errcode = 0, const std::string& errmsg = "ok") {
  return Json{{"errcode", errcode}, {"errmsg", errmsg}, {"data", data}};
}

CannedReply json_reply(const Json& body, int status = 200) {
  return CannedReply{.status = status, .body = zp::dump_one_line(body)};
}

// The lines of a program's output or of a JSON-lines file. On Windows both end their lines with
// CR LF (console text is written in text mode, as the panel's other tools do): checked here.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
#ifdef _WIN32
    EXPECT_TRUE(!line.empty() && line.back() == '\r') << "a line without CR LF: " << line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
#endif
    out.push_back(line);
  }
  return out;
}

Json read_json(const fs::path& path) { return parse_json(zt_test::slurp(path)); }

std::vector<Json> read_lines(const fs::path& path) {
  std::vector<Json> out;
  for (const auto& line : lines_of(zt_test::slurp(path))) out.push_back(parse_json(line));
  return out;
}

const char* kDrawing = R"({
  "task_id": "", "source_lang": "zh", "target_lang": "en",
  "dwg_name": "plan.dwg", "dwg_dir": "D:\\cad",
  "original_text_height_scale": 0.72, "translation_text_height_scale": 0.36,
  "entities": [
    {"handle": "A1", "type": "MTEXT", "text": "说明\\P图纸", "style": "HZ", "height": 3.5,
     "rotation": 0.0, "insert_point": [1.0, 2.0], "width": 50.0},
    {"handle": "B1", "type": "TEXT", "text": "柱", "style": "Standard", "height": 2.5,
     "rotation": 0.0, "insert_point": [10.0, 20.0]},
    {"handle": "B2", "type": "TEXT", "text": " 梁 ", "style": "Standard", "height": 2.5,
     "rotation": 0.0, "insert_point": [10.0, 16.0]}
  ]})";

// The translator service: every paragraph comes back as "EN " and its source text.
CannedReply echo_translation(const RecordedRequest& r) {
  const Json body = parse_json(r.body);
  Json groups = Json::array();
  long long count = 0;
  for (const auto& g : body["groups"]) {
    Json paragraphs = Json::array();
    for (const auto& p : g["paragraphs"]) {
      const std::string source = p["source_text"].get<std::string>();
      count += static_cast<long long>(zp::code_point_count(zp::trim(source)));
      paragraphs.push_back({{"para_id", p["para_id"]}, {"translated_text", "EN " + source}});
    }
    groups.push_back({{"group_id", g["group_id"]}, {"paragraphs", paragraphs}});
  }
  return json_reply(envelope({{"task_id", body["task_id"]},
                              {"groups", groups},
                              {"source_char_count", count},
                              {"billable_char_count", count * 2},
                              {"model", "m-std"},
                              {"quota_multiplier", "2"},
                              {"available_chars", 900}}));
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "job");
    fs::create_directories(tmp / "auth");
    fs::create_directories(tmp / "cfg");
    fs::create_directories(tmp / "logs");
    fs::create_directories(tmp / "conf");
    zt_test::write_token_file(tmp / "auth");
    write_models_snapshot();
    fake.on("POST", "/translator/translate_groups", echo_translation);
    fake.on("GET", "/translator/models", json_reply(envelope(models_json())));
    fake.on("GET", "/translator/languages",
            json_reply(envelope({{"languages", Json::array({{{"code", "zh"}, {"display_name", "中文"}},
                                                            {{"code", "en"}, {"display_name", "English"}}})}})));
  }

  static Json models_json() {
    return parse_json(R"({"default_model": "std", "models": [
      {"model": "std", "display_name": "Standard", "description": "", "quota_multiplier": "1", "is_default": true},
      {"model": "deep-x", "display_name": "Deep X", "description": "", "quota_multiplier": "x12", "is_default": false},
      {"model": "deep-y", "display_name": "", "description": "", "quota_multiplier": "12倍", "is_default": false}]})");
  }

  void write_models_snapshot() {
    Json snapshot = models_json();
    snapshot["schema_version"] = 1;
    tmp.write("cfg/model-info.json", zp::dump_indented(snapshot));
  }

  fs::path input() const { return tmp / "job" / "plan.json"; }
  fs::path write_input(const std::string& text) const { return tmp.write("job/plan.json", text); }

  zt_test::ProgramResult run(const std::vector<std::string>& args,
                             std::optional<std::string> stdin_text = std::nullopt,
                             std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
    return run_wrapped({}, args, std::move(stdin_text), std::move(extra));
  }

  // The driver started by a wrapper command (a shell that sets a limit first, say): the
  // wrapper's program and arguments, then the driver and `args`.
  zt_test::ProgramResult run_wrapped(
      const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
      std::optional<std::string> stdin_text = std::nullopt,
      std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
    const fs::path driver = zt_test::built_program("ztr_vellum/notes_cli");
    zt_test::ProgramOptions o;
    o.args = args;
    if (!wrapper.empty()) {
      o.args.assign(wrapper.begin() + 1, wrapper.end());
      o.args.push_back(zp::path_text(driver));
      o.args.insert(o.args.end(), args.begin(), args.end());
    }
    o.stdin_text = std::move(stdin_text);
    o.env = zt_test::driver_environment(tmp.path(), fake.base_url());
    for (auto& e : extra) o.env.push_back(std::move(e));
    o.cwd = tmp.path();
    o.timeout_seconds = 60;
    return zt_test::run_program(wrapper.empty() ? driver : fs::path(wrapper.front()), o);
  }

  // The drawing's file directory of the archive (the one marked directory under job/).
  fs::path file_dir() const {
    for (const auto& entry : fs::directory_iterator(tmp / "job")) {
      if (entry.is_directory() && fs::exists(entry.path() / ".ztr-task")) return entry.path();
    }
    return {};
  }

  std::vector<RecordedRequest> translate_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : fake.requests()) {
      if (r.path == "/translator/translate_groups") out.push_back(r);
    }
    return out;
  }

  fs::path stable_status() const { return tmp / "logs" / "dist-run-log" / "palette-status.json"; }

  zt_test::TempDir tmp{"ztvd"};
  zt_test::FakeHttpServer fake;
};

TEST_F(Driver, SuccessfulRun) {
  write_input(kDrawing);
  const std::string panel = zp::path_text(tmp / "panel.json");
  const auto r = run({"--inp=" + zp::path_text(input()), "--task-id", " t1 ", "--model", "std",
                      "--status-file", panel});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path dir = file_dir();
  ASSERT_FALSE(dir.empty());
  const fs::path out = dir / "t1_out.json";
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                 "[INFO] Source chars for quota: 6",
                                 "[INFO] Quota will be handled by translator server API.",
                                 "[INFO] Translator model: std",
                                 "[INFO] Translating group G1, paragraphs: 2",
                                 "[INFO] Translating group G2, paragraphs: 2",
                                 "[OK] Translation completed.",
                                 "[OK] Output JSON  : " + zp::path_text(out),
                                 "[OK] Quota available chars: 900",
                                 "exit_code, error_code: [0, 0 ]"}));
  EXPECT_EQ(r.err, "");

  // Output JSON, byte for byte.
  const Json expected = parse_json(R"({
    "task_type": "translate_cad_notes_result", "ok": true, "task_id": "t1",
    "dwg_name": "plan.dwg", "dwg_dir": "D:\\cad", "line_spacing_factor": 0.69,
    "original_text_height_scale": 0.72, "translation_text_height_scale": 0.36,
    "output_mode": "bilingual", "source_lang": "zh", "target_lang": "en",
    "mode": "bilingual_group_mtext", "model": "m-std", "quota_multiplier": "2",
    "source_char_count": 6, "billable_char_count": 12, "available_chars": 900,
    "groups": [
      {"group_id": "G1", "source_handles": ["A1", "A1"], "rotation": 0.0, "suggested_width": 50.0,
       "suggested_text_height": 3.5, "suggested_insert_point": [1.0, 2.0], "style": "HZ",
       "paragraphs": [
         {"para_id": "G1-P1", "source_handles": ["A1"], "source_text": "说明", "translated_text": "EN 说明"},
         {"para_id": "G1-P2", "source_handles": ["A1"], "source_text": "图纸", "translated_text": "EN 图纸"}],
       "bilingual_text": "说明\n{\\H0.5x;EN 说明}\n图纸\n{\\H0.5x;EN 图纸}"},
      {"group_id": "G2", "source_handles": ["B1", "B2"], "rotation": 0.0, "suggested_width": null,
       "suggested_text_height": 2.5, "suggested_insert_point": [10.0, 20.0], "style": "Standard",
       "paragraphs": [
         {"para_id": "G2-P1", "source_handles": ["B1"], "source_text": "柱", "translated_text": "EN 柱"},
         {"para_id": "G2-P2", "source_handles": ["B2"], "source_text": " 梁 ", "translated_text": "EN  梁"}],
       "bilingual_text": "柱\n{\\H0.5x;EN 柱}\n梁\n{\\H0.5x;EN  梁}"}]})");
  EXPECT_EQ(zt_test::slurp(out), zp::to_platform_text(zp::dump_ascii_indented(expected)));

  // The archive: the input moved in, the marker, no output beside the input.
  EXPECT_FALSE(fs::exists(input()));
  EXPECT_EQ(read_json(dir / "t1_input.json")["dwg_name"], "plan.dwg");
  EXPECT_FALSE(fs::exists(tmp / "job" / "plan_out.json"));

  // Status files: the task's own, the given one and the stable one.
  for (const fs::path& status : {dir / "t1_status.json", fs::path(panel), stable_status()}) {
    const Json s = read_json(status);
    EXPECT_EQ(s["status"], "completed") << status;
    EXPECT_EQ(s["message"], "翻译完成");
    EXPECT_EQ(s["completed_groups"], 2);
    EXPECT_EQ(s["model"], "m-std");
    EXPECT_EQ(s["error_code"], 0);
    EXPECT_EQ(s["task_id"], "t1");
  }

  const auto history = read_lines(dir / "history.jsonl");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["ok"], true);
  EXPECT_EQ(history[0]["model"], "m-std");
  EXPECT_EQ(history[0]["total_groups"], 2);
  EXPECT_EQ(history[0]["output_path"], zp::path_text(out));
  EXPECT_FALSE(fs::exists(tmp / "job" / "cad_translate_history.jsonl"));

  const auto index = read_lines(tmp / "job" / "translate_files.jsonl");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["ok"], true);
  EXPECT_EQ(index[0]["task_id"], "t1");
  EXPECT_EQ(index[0]["available_chars"], 900);
  EXPECT_EQ(index[0]["source_char_count"], 6);

  // One request with every group, signed.
  const auto requests = translate_requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json body = parse_json(requests[0].body);
  EXPECT_EQ(body["task_id"], "t1");
  EXPECT_EQ(body["source_lang"], "zh");
  EXPECT_EQ(body["target_lang"], "en");
  EXPECT_EQ(body["model"], "std");
  EXPECT_EQ(body["tokenid"], 7);
  EXPECT_TRUE(body.contains("sign"));
  EXPECT_EQ(zp::dump_one_line(body["groups"]),
            R"([{"group_id": "G1", "paragraphs": [{"para_id": "G1-P1", "source_text": "说明"}, )"
            R"({"para_id": "G1-P2", "source_text": "图纸"}]}, {"group_id": "G2", "paragraphs": )"
            R"([{"para_id": "G2-P1", "source_text": "柱"}, {"para_id": "G2-P2", "source_text": " 梁 "}]}])");
}

TEST_F(Driver, NoGroupsSucceedsWithoutARequest) {
  write_input(R"({"entities": [], "source_lang": null})");
  const auto r = run({"-i", zp::path_text(input()), "--task-id", "t0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{
                                 "[INFO] Source chars for quota: 0",
                                 "[INFO] Quota will be handled by translator server API.",
                                 "[OK] Translation completed.",
                                 "[OK] Output JSON  : " + zp::path_text(file_dir() / "t0_out.json"),
                                 "exit_code, error_code: [0, 0 ]"}));
  EXPECT_TRUE(translate_requests().empty());
  EXPECT_EQ(read_json(file_dir() / "t0_out.json")["source_lang"], nullptr);
}

// Failures before the archive exists: the error form beside the input, the first history file,
// no index line, the input left in place.
TEST_F(Driver, EarlyFailuresUseTheFirstPaths) {
  struct Case {
    std::string name;
    std::optional<std::string> input;  // nullopt: no input file
    std::vector<std::string> extra_args;
    int code;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {}, 1, "Input JSON not found: "},
      {"undecodable", std::string("{\"a\": \"\xff\xfe\x80\"}"), {}, 2, "Failed to decode JSON file: "},
      {"invalid json", std::string("{\"a\": "), {}, 2, "Invalid JSON format: "},
      {"not an object", std::string("[1]"), {}, 99, "Input JSON root must be an object."},
      {"bad task id", std::string(kDrawing), {"--task-id", "../x"}, 99, ""},
      {"declined", std::string(kDrawing), {"--model", "deep-x"}, 34,
       "已取消高倍率模型翻译：Deep X【12倍】"},
      {"declined, no display name", std::string(kDrawing), {"--model", "deep-y"}, 34,
       "已取消高倍率模型翻译：deep-y【12倍】"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // With a single-byte ANSI code page (1252 and the like) "mbcs" reads every byte: no input is
    // undecodable there.
    CPINFO ansi{};
    if (c.name == "undecodable" && GetCPInfo(CP_ACP, &ansi) && ansi.MaxCharSize == 1) {
      zt_test::skip_case(c.name, "the ANSI code page " + std::to_string(GetACP()) +
                                     " is single-byte: \"mbcs\" decodes every byte");
      continue;
    }
    // The high-cost question is a message box on Windows: No is pressed (without a display the
    // call fails at once, and a failed call is a no as well).
    std::optional<zt_test::MessageBoxPresser> presser;
    if (c.code == 34) presser.emplace("确认高倍率模型", IDNO);
#endif
    fs::remove_all(tmp / "job");
    fs::create_directories(tmp / "job");
    fs::remove(stable_status());
    if (c.input) write_input(*c.input);
    std::vector<std::string> args = {"-i", zp::path_text(input()), "--status-file",
                                     zp::path_text(tmp / "panel.json")};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(lines_of(r.out).back(), "exit_code, error_code: [1, " + std::to_string(c.code) + " ]");
    const auto err_lines = lines_of(r.err);
    const auto error_line = std::find_if(err_lines.begin(), err_lines.end(), [](const std::string& l) {
      return l.rfind("[ERROR] ", 0) == 0;
    });
    ASSERT_NE(error_line, err_lines.end()) << r.err;
    EXPECT_EQ(error_line->rfind("[ERROR] " + c.error_start, 0), 0u) << *error_line;

    const Json out = read_json(tmp / "job" / "plan_out.json");
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["groups"], Json::array());
    EXPECT_EQ(out["error"].get<std::string>().rfind(c.error_start, 0), 0u);
    const auto history = read_lines(tmp / "job" / "cad_translate_history.jsonl");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["ok"], false);
    EXPECT_EQ(history[0]["error_code"], c.code);
    EXPECT_EQ(history[0]["task_id"], c.extra_args.empty() || c.extra_args[0] != "--task-id" ? "plan" : "../x");
    EXPECT_FALSE(fs::exists(tmp / "job" / "translate_files.jsonl"));
    EXPECT_TRUE(file_dir().empty());
    for (const fs::path& status : {tmp / "panel.json", stable_status()}) {
      const Json s = read_json(status);
      EXPECT_EQ(s["status"], "failed");
      EXPECT_EQ(s["error_code"], c.code);
    }
    if (c.input) {
      EXPECT_EQ(zt_test::slurp(input()), *c.input);  // the input is kept as it was
    }
    EXPECT_TRUE(translate_requests().empty());
  }
}

#ifndef _WIN32
// The console form of the question (Windows asks with a message box: HighCostMessageBox).
TEST_F(Driver, HighCostModelAcceptedIsRemembered) {
  write_input(kDrawing);
  auto r = run({"-i", zp::path_text(input()), "--model", "deep-x", "--task-id", "a"}, "y\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("确认高倍率模型"), std::string::npos);
  EXPECT_NE(r.err.find("当前选择的是 12倍 模型：Deep X。\n\n该模型可能快速消耗额度，是否继续翻译？"),
            std::string::npos);
  EXPECT_EQ(read_json(tmp / "cfg" / "settings.json")["high_cost_confirmed_model"], "deep-x");

  // The confirmed model is not asked about again, even with no answer at hand.
  write_input(kDrawing);
  r = run({"-i", zp::path_text(input()), "--model", "deep-x", "--task-id", "b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("确认高倍率模型"), std::string::npos);

  // Anything but y/yes is a no.
  write_input(kDrawing);
  r = run({"-i", zp::path_text(input()), "--model", "deep-y", "--task-id", "c"}, "sure\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines_of(r.out).back(), "exit_code, error_code: [1, 34 ]");

  // No model anywhere: the snapshot's default model is asked about, and its alias is the one
  // remembered.
  Json snapshot = models_json();
  snapshot["default_model"] = "deep-y";
  tmp.write("cfg/model-info.json", zp::dump_indented(snapshot));
  write_input(kDrawing);
  r = run({"-i", zp::path_text(input()), "--task-id", "d"}, "yes\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("当前选择的是 12倍 模型：deep-y。"), std::string::npos) << r.err;
  EXPECT_EQ(read_json(tmp / "cfg" / "settings.json")["high_cost_confirmed_model"], "deep-y");
}
#endif

TEST_F(Driver, IntegersBeyond64BitsKeepTheirDigits) {
  // A task id and input values that no 64-bit integer holds: sent, archived and copied as
  // they are; the scales still work as numbers.
  const std::string id = "123456789012345678901234567890";
  std::string text = kDrawing;
  const auto replace = [&text](const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
  };
  replace(R"("task_id": "")", R"("task_id": )" + id + R"(, "line_spacing_factor": -18446744073709551617)");
  replace(R"("original_text_height_scale": 0.72, "translation_text_height_scale": 0.36)",
          R"("original_text_height_scale": 72000000000000000000000, "translation_text_height_scale": 36000000000000000000000)");
  write_input(text);
  const auto r = run({"-i", zp::path_text(input())});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const auto requests = translate_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(R"("task_id": ")" + id + "\""), std::string::npos) << requests[0].body;
  const fs::path dir = file_dir();
  ASSERT_TRUE(fs::exists(dir / (id + "_out.json")));
  EXPECT_TRUE(fs::exists(dir / (id + "_input.json")));
  const std::string out = zt_test::slurp(dir / (id + "_out.json"));
  EXPECT_NE(out.find(R"("task_id": ")" + id + "\""), std::string::npos);
  EXPECT_NE(out.find(R"("line_spacing_factor": -18446744073709551617,)"), std::string::npos);
  EXPECT_NE(out.find(R"("original_text_height_scale": 72000000000000000000000,)"), std::string::npos);
  EXPECT_NE(out.find(R"({\\H0.5x;EN)"), std::string::npos) << out;
  EXPECT_EQ(read_lines(dir / "history.jsonl").back()["task_id"], id);
  EXPECT_EQ(read_lines(tmp / "job" / "translate_files.jsonl").back()["task_id"], id);
}

TEST_F(Driver, ServiceErrorsMapToTheirCodes) {
  struct Case {
    CannedReply reply;
    int code;
  };
  const std::vector<Case> cases = {
      {json_reply(envelope(Json::object(), 200201, "额度不足")), 30},
      {json_reply(envelope(Json::object(), 200102, "签名无效")), 31},
      {json_reply(envelope(Json::object(), 201501, "LLM 失败")), 12},
      {json_reply(envelope(Json::object(), 201401, "模型不可用")), 33},
      {json_reply(envelope(Json::object(), 200500, "服务繁忙")), 32},
      {json_reply(envelope(Json::object(), 123, "别的错误")), 33},
      {CannedReply{.status = 500, .body = "oops", .content_type = "text/plain"}, 32},
      {CannedReply{.status = 401, .body = "{}"}, 31},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fake.on("POST", "/translator/translate_groups", c.reply);
    write_input(kDrawing);
    const std::string task = "s" + std::to_string(++n);
    const auto r = run({"-i", zp::path_text(input()), "--task-id", task});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines_of(r.out).back(), "exit_code, error_code: [1, " + std::to_string(c.code) + " ]");
    const fs::path dir = file_dir();
    const Json out = read_json(dir / (task + "_out.json"));
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["task_id"], task);
    EXPECT_TRUE(fs::exists(dir / (task + "_input.json")));
    const auto history = read_lines(dir / "history.jsonl");
    EXPECT_EQ(history.back()["error_code"], c.code);
    EXPECT_EQ(history.back()["model"], "");  // the --model text: none given
    const auto index = read_lines(tmp / "job" / "translate_files.jsonl");
    EXPECT_EQ(index.back()["ok"], false);
    EXPECT_EQ(index.back()["error_code"], c.code);
    EXPECT_EQ(read_json(stable_status())["status"], "failed");
  }
}

// The translator issued the token the run signs with and may quote it in a refusal: no file the
// run writes and none of its output holds it.
TEST_F(Driver, ServiceMessagesQuotingTheTokenAreStoredMasked) {
  const std::string token = "tok-8c1d55e0f2";
  zt_test::write_token_file(tmp / "auth", token);
  struct Case {
    CannedReply reply;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json_reply(Json{{"detail", "token " + token + " rejected"}}, 401), 31, "翻译 API 请求失败: token *** rejected"},
      {json_reply(Json{{"detail", {{{"loc", {"header"}}, {"msg", "token " + token + " rejected"}}}}}, 403), 31,
       "翻译 API 请求校验失败: header: token *** rejected"},
      {CannedReply{.status = 500, .body = "token " + token + " rejected", .content_type = "text/plain"}, 32,
       "翻译服务器 HTTP 错误: 500; token *** rejected"},
      {json_reply(envelope(Json::object(), 200102, "token " + token + " rejected")), 31, "token *** rejected"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fake.on("POST", "/translator/translate_groups", c.reply);
    write_input(kDrawing);
    const std::string task = "q" + std::to_string(++n);
    const fs::path panel = tmp / "panel.json";
    const auto r = run({"-i", zp::path_text(input()), "--task-id", task, "--status-file", zp::path_text(panel)});
    EXPECT_EQ(lines_of(r.out).back(), "exit_code, error_code: [1, " + std::to_string(c.code) + " ]");
    EXPECT_NE(r.err.find("[ERROR] " + c.message), std::string::npos) << r.err;
    const fs::path dir = file_dir();
    EXPECT_EQ(read_json(dir / (task + "_out.json"))["error"], c.message);
    EXPECT_EQ(read_json(panel)["status"], "failed");
    EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
    const std::vector<std::pair<std::string, std::string>> written = {
        {"stderr", r.err},
        {"task status", zt_test::slurp(dir / (task + "_status.json"))},
        {"given status", zt_test::slurp(panel)},
        {"stable status", zt_test::slurp(stable_status())},
        {"history", zt_test::slurp(dir / "history.jsonl")},
        {"output", zt_test::slurp(dir / (task + "_out.json"))},
        {"index", zt_test::slurp(tmp / "job" / "translate_files.jsonl")}};
    for (const auto& [what, text] : written) {
      EXPECT_EQ(text.find(token), std::string::npos) << what << ": " << text;
      EXPECT_NE(text.find("***"), std::string::npos) << what << " lacks the message: " << text;
    }
  }
}

TEST_F(Driver, UnreachableServiceAndUnknownModel) {
  // A model the snapshot does not know: one catalogue refresh, then the run goes on; the
  // service then refuses the model.
  fake.on("POST", "/translator/translate_groups",
          json_reply(envelope(Json::object(), 201401, "模型不存在")));
  write_input(kDrawing);
  auto r = run({"-i", zp::path_text(input()), "--model", "nosuch", "--task-id", "u"});
  EXPECT_EQ(lines_of(r.out).back(), "exit_code, error_code: [1, 33 ]");
  std::size_t model_requests = 0;
  for (const auto& q : fake.requests()) model_requests += q.path == "/translator/models";
  EXPECT_EQ(model_requests, 1u);
  EXPECT_EQ(read_lines(file_dir() / "history.jsonl").back()["model"], "nosuch");

  // Nothing listens: the translate call fails with a transport error.
  fs::remove_all(tmp / "job");
  fs::create_directories(tmp / "job");
  write_input(kDrawing);
  r = run({"-i", zp::path_text(input()), "--task-id", "v"}, std::nullopt,
          {{"ZT_API_BASE_URL", "http://127.0.0.1:" + std::to_string(zt_test::unused_local_port())}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines_of(r.out).back(), "exit_code, error_code: [1, 32 ]") << r.err;
}

TEST_F(Driver, FailureAfterTheArchiveExists) {
  // The scale is read after the service answered: the error form replaces nothing but lands in
  // the file directory, and the index gets the failure.
  Json data = parse_json(kDrawing);
  data["translation_text_height_scale"] = "big";
  write_input(zp::dump_one_line(data));
  const auto r = run({"-i", zp::path_text(input()), "--task-id", "late"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines_of(r.out).back(), "exit_code, error_code: [1, 99 ]");
  EXPECT_NE(r.err.find("[ERROR] could not convert string to float: 'big'"), std::string::npos) << r.err;
  const fs::path dir = file_dir();
  EXPECT_EQ(read_json(dir / "late_out.json")["error"], "could not convert string to float: 'big'");
  EXPECT_EQ(translate_requests().size(), 1u);
  const auto history = read_lines(dir / "history.jsonl");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["model"], "m-std");  // the service had reported its model
  EXPECT_EQ(history[0]["billable_char_count"], 12);
  EXPECT_EQ(read_json(stable_status())["status"], "failed");
}

// Two runs of one drawing at once (a second CAD window, a second click): the second goes its
// whole way while the first still waits for the service, and both end well in the drawing's
// one file directory.
TEST_F(Driver, ASecondRunOfTheSameDrawingNeverWaitsForTheFirst) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool first_asked = false;
    bool open = false;
  };
  // Shared with the fake's request threads, which may outlive this test's body.
  const auto gate = std::make_shared<Gate>();
  fake.on("POST", "/translator/translate_groups", [gate](const RecordedRequest& r) {
    if (parse_json(r.body)["task_id"] == "first") {
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->first_asked = true;
      gate->changed.notify_all();
      gate->changed.wait_for(lock, std::chrono::minutes(2), [&] { return gate->open; });
    }
    return echo_translation(r);
  });
  write_input(kDrawing);
  const fs::path second_input = tmp.write("job/plan-again.json", kDrawing);
  const std::vector<std::pair<std::string, std::optional<std::string>>> patient = {
      {"ZT_TRANSLATOR_API_TIMEOUT", "300"}};

  std::atomic<bool> first_ended{false};
  zt_test::ProgramResult first;
  std::thread first_run([&] {
    first = run({"-i", zp::path_text(input()), "--task-id", "first"}, std::nullopt, patient);
    first_ended = true;
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->changed.notify_all();
  });
  bool asked = false;
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    asked = gate->changed.wait_for(lock, std::chrono::minutes(1),
                                   [&] { return gate->first_asked || first_ended; }) &&
            gate->first_asked;
  }
  zt_test::ProgramResult second;
  bool first_waited_throughout = false;
  if (asked) {
    second = run({"-i", zp::path_text(second_input), "--task-id", "second"}, std::nullopt, patient);
    first_waited_throughout = !first_ended;
  }
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  }
  first_run.join();
  ASSERT_TRUE(asked) << first.err;
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(first_waited_throughout);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const fs::path dir = file_dir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::exists(dir / "first_out.json"));
  EXPECT_TRUE(fs::exists(dir / "second_out.json"));
  const auto history = read_lines(dir / "history.jsonl");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["task_id"], "second");
  EXPECT_EQ(history[1]["task_id"], "first");
}

// Writers' temporary files in the drawing's file directory: a run takes over what killed runs
// left there, of every task id, and never a live writer's file, however long that writer has
// been still (stopped in a debugger, a laptop asleep), not even where the run writes the same
// target.
TEST_F(Driver, ARunTakesOverKilledRunsTemporariesAndNeverALiveWritersOne) {
  write_input(kDrawing);
  const auto probe = run({"-i", zp::path_text(input()), "--task-id", "p"});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const fs::path dir = file_dir();
  ASSERT_FALSE(dir.empty());
  const std::string live = std::to_string(zp::process_id());  // this test, alive throughout
  const std::string dead = "999999996";                        // an id that no process has
  struct Leftover {
    std::string name;
    bool old;    // written two minutes ago
    bool stays;
  };
  const std::vector<Leftover> leftovers = {
      {"again_out.json." + live + ".tmp", true, true},  // a run of the same task id, stopped
      {"again_status.json." + live + ".tmp", true, true},
      {"other_out.json." + live + ".tmp", true, true},
      {"killed_out.json." + dead + ".tmp", false, false},
      {"killed_status.json." + dead + ".tmp", false, false},
      {"killed_status.json.tmp", true, false},    // names no writer, and is a minute old
      {"writing_status.json.tmp", false, true},   // a writer at work a moment ago
      {"notes.txt." + dead, true, true},          // no temporary file at all
  };
  for (const Leftover& leftover : leftovers) {
    zp::write_file(dir / leftover.name, "{\"groups\": [");
    if (leftover.old) zt_test::set_modification_time(dir / leftover.name, zp::now_epoch_seconds() - 120);
  }

  write_input(kDrawing);
  const auto r = run({"-i", zp::path_text(input()), "--task-id", "again", "--status-file",
                      zp::path_text(tmp / "panel.json")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_json(dir / "again_out.json")["ok"], true);
  EXPECT_EQ(read_json(dir / "again_status.json")["status"], "completed");
  for (const Leftover& leftover : leftovers) {
    EXPECT_EQ(fs::exists(dir / leftover.name), leftover.stays)
        << leftover.name << (leftover.stays ? " was taken" : " stays for good");
  }
}

TEST_F(Driver, UnwritableOutputIsReportedAndTheRunStillEnds) {
  write_input(kDrawing);
  // The task's output place is taken by a directory: writing the success form fails, and so does
  // writing the error form.
  const auto probe = run({"-i", zp::path_text(input()), "--task-id", "p"});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const fs::path dir = file_dir();
  fs::create_directories(dir / "w_out.json" / "inner");
  write_input(kDrawing);
  const auto r = run({"-i", zp::path_text(input()), "--task-id", "w"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("[ERROR] Failed to write output JSON: "), std::string::npos) << r.err;
  EXPECT_EQ(lines_of(r.out).back().rfind("exit_code, error_code: [1, ", 0), 0u);
  EXPECT_EQ(read_lines(dir / "history.jsonl").back()["ok"], false);
  EXPECT_TRUE(fs::exists(dir / "w_input.json"));
}

#ifndef _WIN32
// A drawing of `notes` TEXT notes far apart from each other, each a group of its own.
std::string many_notes(int notes) {
  Json entities = Json::array();
  for (int i = 0; i < notes; ++i) {
    entities.push_back({{"handle", "H" + std::to_string(i)}, {"type", "TEXT"},
                        {"text", "钢筋混凝土柱 第" + std::to_string(i) + "号"}, {"style", "Standard"},
                        {"height", 2.5}, {"rotation", 0.0},
                        {"insert_point", Json::array({i * 100.0, 0.0})}});
  }
  return zp::dump_one_line(Json{{"dwg_name", "big.dwg"}, {"dwg_dir", "D:\\cad"}, {"entities", entities}});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(zp::path_text(entry.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Driver, OutputBeyondAFileSizeLimitFailsTheRunThroughItsFailureRoad) {
  // The output of 400 notes is far beyond the limit; the status, history and error files are far
  // below it. The limit must fail the write, not end the driver at "writing_result".
  write_input(many_notes(400));
  const std::string panel = zp::path_text(tmp / "panel.json");
  const auto r = run_wrapped({"/bin/sh", "-c", "ulimit -f 64 && exec \"$0\" \"$@\""},
                             {"-i", zp::path_text(input()), "--task-id", "big", "--status-file", panel});
  ASSERT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(lines_of(r.out).back().rfind("exit_code, error_code: [1, ", 0), 0u) << r.out;
  EXPECT_EQ(r.err.find("Failed to write output JSON"), std::string::npos) << r.err;
  const fs::path dir = file_dir();
  const Json out = read_json(dir / "big_out.json");
  EXPECT_EQ(out["ok"], false);
  const std::string error = out["error"].get<std::string>();
  EXPECT_NE(error.find("big_out.json"), std::string::npos) << error;
  for (const fs::path& status : {dir / "big_status.json", fs::path(panel), stable_status()}) {
    const Json s = read_json(status);
    EXPECT_EQ(s["status"], "failed") << status;
    EXPECT_EQ(s["error"], error);
  }
  EXPECT_EQ(read_lines(dir / "history.jsonl").back()["ok"], false);
  // Nothing is left over from the failed write.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".ztr-task", "big_input.json", "big_out.json",
                                                      "big_status.json", "history.jsonl"}));
}

TEST_F(Driver, OutputOnAFullDiskStillEndsWithTheFailedStage) {
  // The drawing's folder is a small file system of its own (a mount namespace of this test):
  // the output cannot fit, and the failed write must give its space back, or the task's status
  // file could not record the failure.
  zt_test::ProgramOptions probe;
  probe.args = {"-Urm", "/bin/true"};
  if (zt_test::run_program("/usr/bin/unshare", probe).exit_code != 0) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  fs::create_directories(tmp / "seen");
  const std::string source = zp::path_text(tmp.write("source.json", many_notes(400)));
  const std::string script = R"(
job="$1"; source="$2"; seen="$3"; shift 3
mount -t tmpfs -o size=256k ztv-small "$job" || exit 99
cp "$source" "$job/plan.json"
"$@"
echo $? > "$seen/exit"
for f in "$job"/*/big_status.json "$job"/*/big_out.json; do cp "$f" "$seen/"; done
ls -a "$job"/*/ > "$seen/listing"
)";
  const auto r = run_wrapped({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c", script, "sh",
                              zp::path_text(tmp / "job"), source, zp::path_text(tmp / "seen")},
                             {"-i", zp::path_text(input()), "--task-id", "big", "--status-file",
                              zp::path_text(tmp / "panel.json")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(zt_test::slurp(tmp / "seen" / "exit"), "1\n") << r.err;
  const Json status = read_json(tmp / "seen" / "big_status.json");
  EXPECT_EQ(status["status"], "failed");
  EXPECT_NE(status["error"].get<std::string>().find("No space left on device"), std::string::npos)
      << status["error"];
  EXPECT_EQ(read_json(tmp / "seen" / "big_out.json")["ok"], false);
  EXPECT_EQ(zt_test::slurp(tmp / "seen" / "listing").find(".tmp"), std::string::npos);
  EXPECT_EQ(read_json(tmp / "panel.json")["status"], "failed");
}
#endif

TEST_F(Driver, OutputPathOfTheInputFileNeverOverwritesIt) {
  write_input("[1]");
  const auto r = run({"-i", zp::path_text(input()), "-o", zp::path_text(input())});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("[ERROR] Failed to write output JSON: "), std::string::npos);
  EXPECT_EQ(zt_test::slurp(input()), "[1]");
}

// Paths with Chinese letters and blanks reach the driver whole
// (on Windows through the UTF-16 command line, never the ANSI code page).
TEST_F(Driver, ChinesePathsOnTheCommandLine) {
  const fs::path dir = tmp / "job" / zp::path_from_utf8("图纸 目录");
  const fs::path in = dir / zp::path_from_utf8("平面图 一.json");
  fs::create_directories(dir);
  zp::write_file(in, kDrawing);
  const auto r = run({"-i", zp::path_text(in), "--task-id", "中文"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The run archive lies beside the input; the output keeps the task id in its name.
  const std::string prefix = "[OK] Output JSON  : ";
  const auto lines = lines_of(r.out);
  const auto line = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  ASSERT_NE(line, lines.end()) << r.out;
  const fs::path out = zp::path_from_utf8(line->substr(prefix.size()));
  EXPECT_EQ(out.parent_path().parent_path(), dir);
  EXPECT_EQ(zp::path_text(out.filename()), "中文_out.json");
  const Json result = read_json(out);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["task_id"], "中文");
}

TEST_F(Driver, CommandLine) {
  auto r = run({});
  EXPECT_EQ(r.exit_code, 89);
  EXPECT_EQ(r.err, zp::to_platform_text("[ERROR] --input is required.\n"));
  EXPECT_EQ(r.out, "");

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--mo"}, {"--h"}, {"--s", "x"}, {"--models", "--languages"},
           {"--set-model", "a", "--use-server-default"}, {"--input"}, {"extra"}, {"--models=1"}}) {
    r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.err.rfind("usage: notes_cli", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("notes_cli: error: "), std::string::npos);
    EXPECT_EQ(r.out, "");
  }

  r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* text :
       {"Translate CAD TEXT/MTEXT notes into bilingual MTEXT result.",
        "Input JSON exported by AutoLISP.", "Output JSON path.", "Task id from AutoLISP.",
        "Translator model alias. If omitted, use input JSON, panel settings, ztr-vellum.toml, or server default.",
        "Optional JSON status file for GUI panel polling.",
        "Optional stable status file for the AutoCAD PaletteSet.",
        "Only refresh the local user information snapshot for the AutoCAD palette.",
        "Only run the local Zantaro QR-code login flow.",
        "Refresh the translator model catalog for the AutoCAD palette.",
        "Save a translator model alias selected by the AutoCAD palette.",
        "Use the server default translator model.",
        "Refresh the translator language catalog for the AutoCAD palette.",
        "Model catalog snapshot path used by --models and --set-model.",
        "Language catalog snapshot path used by --languages.",
        "Optional user information snapshot path.", "Optional JSONL history file beside output JSON."}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }

  // A panel option wins over the translation options.
  write_input(kDrawing);
  r = run({"--account-info", "--input", zp::path_text(input()),
           "--account-info-file", zp::path_text(tmp / "acct.json")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(input()));
  EXPECT_TRUE(fs::exists(tmp / "acct.json"));
  EXPECT_TRUE(translate_requests().empty());
}

TEST_F(Driver, WithoutTheSignInPackageNothingStarts) {
  // A copy of the driver with no sign-in package anywhere near it.
  const fs::path lonely = tmp / "bin" / "x" / "y" / "notes_cli";
  fs::create_directories(lonely.parent_path());
  fs::copy_file(zt_test::built_program("ztr_vellum/notes_cli"), lonely);
  zt_test::ProgramOptions o;
  o.args = {"--models"};
  o.env = {{"ZT_MODULE_PATH", std::nullopt}, {"ZT_CONFIG_DATA_ROOT", zp::path_text(tmp / "cfg")}};
  const auto r = zt_test::run_program(lonely, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("ztr_desk_signin"), std::string::npos) << r.err;
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Driver, CatalogueCommands) {
  const fs::path models = tmp / "m.json";
  auto r = run({"--models", "--models-file", zp::path_text(models), "--login"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_json(models)["default_model"], "std");

  r = run({"--languages", "--models-file", zp::path_text(models)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_json(tmp / "cfg" / "language-info.json")["languages"].size(), 2u);

  fake.on("GET", "/translator/models", json_reply(envelope(Json::object(), 200500, "服务繁忙")));
  fake.on("GET", "/translator/languages", json_reply(envelope(Json::object(), 200500, "服务忙")));
  r = run({"--models", "--models-file", zp::path_text(models)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, zp::to_platform_text("[ERROR] 模型列表刷新失败：服务繁忙\n"));
  EXPECT_EQ(read_json(models)["error"], "服务繁忙");
  r = run({"--languages"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, zp::to_platform_text("[ERROR] language catalog refresh failed: 服务忙\n"));
}

TEST_F(Driver, ModelSelectionCommands) {
  auto r = run({"--set-model", " deep-x "});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_json(tmp / "cfg" / "settings.json")["selected_model"], "deep-x");

  r = run({"--set-model", "nosuch"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, zp::to_platform_text("[ERROR] 模型设置保存失败：模型不在当前可用模型列表中：nosuch\n"));

  // Checked against the given snapshot, which does not exist.
  r = run({"--set-model", "std", "--models-file", zp::path_text(tmp / "none.json")});
  EXPECT_EQ(r.exit_code, 1);

  r = run({"--use-server-default", "--models-file", zp::path_text(tmp / "none.json")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_json(tmp / "cfg" / "settings.json")["selected_model"], "");
  r = run({"--set-model="});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(Driver, AccountInfoWithoutToken) {
  fs::remove(tmp / "auth" / "localStorage.json");
  const auto r = run({"--account-info"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Json info = read_json(tmp / "cfg" / "account-info.json");
  EXPECT_EQ(info["logged_in"], false);
  EXPECT_EQ(info["error"], "未登录");
}

// The login page signs the user in at once: the browser goes back to the sign-in's callback
// with `outcome` ("code=..." or "error=...") and the sign-in's state. The fake's request
// threads get their own copy of it.
zt_test::FakeHttpServer::Handler login_page_answering(std::string outcome) {
  return [outcome](const RecordedRequest& q) {
    const std::string location = q.param("redirect_uri") + "?" + outcome + "&state=" + q.param("state");
    return CannedReply{.status = 302, .body = "", .content_type = "text/html",
                       .headers = {{"Location", location}}};
  };
}

TEST_F(Driver, LoginStagesAndFailure) {
  fake.on("GET", "/a/desktop-login/", login_page_answering("code=c1"));
  fake.on("POST", "/auth/desktop/token",
          json_reply(envelope({{"tokenid", 8}, {"token", "tok2"}, {"uid", 0}})));
  fs::remove(tmp / "auth" / "localStorage.json");
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"BROWSER", zp::path_text(zt_test::built_program("ztr_vellum/fake_browser"))},
      {"ZTR_WEB_APP_PAGE_ROOT", fake.base_url() + "/a/"}};
  const fs::path account = tmp / "acct.json";

  auto r = run({"--login", "--account-info-file", zp::path_text(account)}, std::nullopt, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Json info = read_json(account);
  EXPECT_EQ(info["logged_in"], true);
  EXPECT_EQ(info["status"], "");
  EXPECT_EQ(read_json(tmp / "auth" / "localStorage.json")["__IfcmmfsWwgwe__"]["token"], "tok2");

  fake.on("GET", "/a/desktop-login/", login_page_answering("error=access_denied"));
  fs::remove(tmp / "auth" / "localStorage.json");
  r = run({"--login", "--account-info-file", zp::path_text(account)}, std::nullopt, env);
  EXPECT_EQ(r.exit_code, 1);
  const Json failed = read_json(account);
  EXPECT_EQ(failed["logged_in"], false);
  EXPECT_EQ(failed["status"], "");
  const std::string error = failed["error"].get<std::string>();
  EXPECT_FALSE(error.empty());
  EXPECT_NE(r.err.find("[ERROR] " + error + std::string(zp::kLineEnding)), std::string::npos) << r.err;
}

#ifndef _WIN32
// A sign-in whose save would take the shared token file past the file-size limit fails as on a
// full disk, and the file keeps its every byte (the limit's signal once ended the driver after
// the file's new end was written).
TEST_F(Driver, LoginBeyondTheFileSizeLimitFailsAndLeavesTheTokenFileAsItWas) {
  fake.on("GET", "/a/desktop-login/", login_page_answering("code=c1"));
  fake.on("POST", "/auth/desktop/token",
          json_reply(envelope({{"tokenid", 8}, {"token", "tok2"}, {"uid", 0}})));
  // Another program's member fills the file to just below the limit (16 blocks of 512 bytes).
  const std::string before =
      zp::to_platform_text(R"({"other": ")" + std::string(8100, 'o') + R"("})");
  const fs::path file = tmp.write("auth/localStorage.json", before);
  const auto r = run_wrapped({"/bin/sh", "-c", "ulimit -f 16 && exec \"$0\" \"$@\""},
                             {"--login", "--account-info-file", zp::path_text(tmp / "acct.json")},
                             std::nullopt,
                             {{"BROWSER", zp::path_text(zt_test::built_program("ztr_vellum/fake_browser"))},
                              {"ZTR_WEB_APP_PAGE_ROOT", fake.base_url() + "/a/"}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_EQ(zt_test::slurp(file), before);
}
#endif

TEST_F(Driver, LoginFailureShowsAndStoresNoSecret) {
  // A token endpoint that quotes the code (percent-encoded and JSON-escaped too: it holds a quote
  // and a percent sign), the verifier and a token in its refusal.
  const std::string code = "co\"de%5d1e77";
  const std::string encoded_code = zp::form_encode(code);
  const std::string escaped_code = "co\\\"de%5d1e77";
  fake.on("GET", "/a/desktop-login/", login_page_answering("code=" + encoded_code));
  auto verifier = std::make_shared<std::string>();
  auto verifier_mutex = std::make_shared<std::mutex>();
  fake.on("POST", "/auth/desktop/token", [verifier, verifier_mutex](const RecordedRequest& q) {
    const Json body = parse_json(q.body);
    {
      std::lock_guard lock(*verifier_mutex);
      *verifier = body["code_verifier"].get<std::string>();
    }
    const std::string json_code = zp::dump_one_line(body["code"]);
    const std::string text = "form code=" + zp::form_encode(body["code"].get<std::string>()) +
                             ", body " + json_code.substr(1, json_code.size() - 2) + "; code " +
                             body["code"].get<std::string>() + " and verifier " +
                             body["code_verifier"].get<std::string>() + " do not give tok-77aa99bb";
    return json_reply(Json{{"errmsg", text}, {"data", {{"token", "tok-77aa99bb"}}}}, 400);
  });
  fs::remove(tmp / "auth" / "localStorage.json");
  const fs::path account = tmp / "acct.json";
  const auto r = run({"--login", "--account-info-file", zp::path_text(account)}, std::nullopt,
                     {{"BROWSER", zp::path_text(zt_test::built_program("ztr_vellum/fake_browser"))},
                      {"ZTR_WEB_APP_PAGE_ROOT", fake.base_url() + "/a/"}});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string error = read_json(account)["error"].get<std::string>();
  std::string seen_verifier;
  {
    std::lock_guard lock(*verifier_mutex);
    seen_verifier = *verifier;
  }
  ASSERT_FALSE(seen_verifier.empty());
  for (const std::string& shown : {error, r.err}) {
    EXPECT_NE(shown.find("HTTP 400"), std::string::npos) << shown;
    EXPECT_NE(shown.find("form code=***, body ***; code *** and verifier *** do not give ***"),
              std::string::npos) << shown;
    for (const std::string& secret : {code, encoded_code, escaped_code, seen_verifier, std::string("tok-77aa99bb")}) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
  }
}

#ifdef _WIN32
// The high-cost question as the Windows program asks it: the system's message box, without owner
// window, with Yes, No and the warning icon, answered with a click.
class HighCostMessageBox : public Driver {
 protected:
  static constexpr const char* kCaption = "确认高倍率模型";

  static void expect_the_question(const zt_test::SeenMessageBox& box, const std::string& name) {
    ASSERT_TRUE(box.seen);
    EXPECT_FALSE(box.has_owner);
    EXPECT_EQ(box.caption, kCaption);
    EXPECT_EQ(box.text, "当前选择的是 12倍 模型：" + name + "。\n\n该模型可能快速消耗额度，是否继续翻译？");
    EXPECT_TRUE(box.has_yes);
    EXPECT_TRUE(box.has_no);
    EXPECT_FALSE(box.has_cancel);
    EXPECT_EQ(box.buttons.size(), 2u);
    EXPECT_TRUE(box.has_icon);
  }
};

TEST_F(HighCostMessageBox, YesGoesOnAndIsRemembered) {
  if (!zt_test::windows_can_be_shown()) GTEST_SKIP() << "no display here: a message box cannot be shown";
  write_input(kDrawing);
  zt_test::ProgramResult r;
  {
    zt_test::MessageBoxPresser presser(kCaption, IDYES);
    r = run({"-i", zp::path_text(input()), "--model", "deep-x", "--task-id", "a"});
    expect_the_question(presser.finish(), "Deep X");
  }
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).back(), "exit_code, error_code: [0, 0 ]");
  EXPECT_EQ(read_json(tmp / "cfg" / "settings.json")["high_cost_confirmed_model"], "deep-x");
  EXPECT_EQ(translate_requests().size(), 1u);

  // The confirmed model is not asked about again.
  write_input(kDrawing);
  {
    zt_test::MessageBoxPresser watcher(kCaption, IDNO);
    r = run({"-i", zp::path_text(input()), "--model", "deep-x", "--task-id", "b"});
    EXPECT_FALSE(watcher.finish().seen);
  }
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(HighCostMessageBox, NoEndsTheRunWithCode34) {
  const bool shown = zt_test::windows_can_be_shown();
  write_input(kDrawing);
  zt_test::ProgramResult r;
  {
    zt_test::MessageBoxPresser presser(kCaption, IDNO);
    r = run({"-i", zp::path_text(input()), "--model", "deep-y", "--task-id", "n"});
    const zt_test::SeenMessageBox box = presser.finish();
    if (shown) {
      expect_the_question(box, "deep-y");
    } else {
      // Without a display the call fails at once, which is a no too.
      zt_test::skip_case("pressing No", "no display here: the message box fails at once, a no as well");
    }
  }
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(lines_of(r.out).back(), "exit_code, error_code: [1, 34 ]");
  EXPECT_NE(r.err.find("[ERROR] 已取消高倍率模型翻译：deep-y【12倍】"), std::string::npos) << r.err;
  const fs::path settings = tmp / "cfg" / "settings.json";
  EXPECT_TRUE(!fs::exists(settings) ||
              read_json(settings).value("high_cost_confirmed_model", Json("")) == "");
  EXPECT_TRUE(translate_requests().empty());
}
#endif

}  // namespace

// The paths of the command line as the driver resolves them, whether or not the files exist.
class DriverPaths : public Driver {};

// A trailing separator names the file, not a folder: a missing input reports the file and
// nothing turns the output, status or input paths into folders.
TEST_F(DriverPaths, TrailingSeparatorsNameFiles) {
  const auto r = run({"-i", "job/plan.json/", "-o", "job/o/", "--status-file", "job/st/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(lines_of(r.out).back(), "exit_code, error_code: [1, 1 ]");
  const std::string missing = zp::path_text(tmp / "job" / "plan.json");
  EXPECT_NE(r.err.find("[ERROR] Input JSON not found: " + missing + zp::to_platform_text("\n")),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(tmp / "job" / "plan.json"));
  ASSERT_TRUE(fs::is_regular_file(tmp / "job" / "o")) << "the output became a folder";
  const Json out = read_json(tmp / "job" / "o");
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["error"], "Input JSON not found: " + missing);
  ASSERT_TRUE(fs::is_regular_file(tmp / "job" / "st")) << "the status file became a folder";
  EXPECT_EQ(read_json(tmp / "job" / "st")["status"], "failed");
  EXPECT_EQ(read_lines(tmp / "job" / "cad_translate_history.jsonl").size(), 1u);

  // The file of that name can be made afterwards, and a run on it goes through.
  write_input(kDrawing);
  const auto again = run({"-i", "job/plan.json/", "--task-id", "t2"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(fs::is_regular_file(file_dir() / "t2_out.json"));
}

// Drawings live in deep folders: a whole job at a path of more than 300 characters.
TEST_F(DriverPaths, JobAtALongPath) {
  fs::path deep = tmp / "job";
  for (int i = 0; zp::path_text(deep).size() <= 300; ++i) deep /= std::string(40, 'a' + i);
  // A task directory of a run two days ago, which the sweep beside the input removes.
  const fs::path stale = deep / "0123456789abcdef";
  zp::create_directories(stale);
  zp::write_file(stale / ".ztr-task", "ZTR\n");
  zt_test::set_modification_time(stale, zp::now_epoch_seconds() - 2 * 86400);
  const fs::path in = deep / "plan.json";
  zp::write_file(in, kDrawing);
  const fs::path status = deep / "status.json";
  const auto r = run({"-i", zp::path_text(in), "--task-id", "deep", "--status-file", zp::path_text(status)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(stale)) << "the stale task directory was not swept";
  fs::path dir;
  for (const fs::path& entry : zp::list_directory(deep)) {
    if (fs::is_directory(entry)) dir = entry;
  }
  ASSERT_FALSE(dir.empty());
  EXPECT_GT(zp::path_text(dir / "deep_out.json").size(), 300u);
  EXPECT_EQ(parse_json(zp::read_file(dir / "deep_out.json"))["ok"], true);
  EXPECT_EQ(parse_json(zp::read_file(status))["status"], "completed");
  EXPECT_EQ(parse_json(zp::read_file(dir / "deep_input.json"))["dwg_name"], "plan.dwg");
  EXPECT_EQ(lines_of(zp::read_file(dir / "history.jsonl")).size(), 1u);
  EXPECT_EQ(lines_of(zp::read_file(deep / "translate_files.jsonl")).size(), 1u);
}

// A sign-in that the login page refuses, or whose callback carries no code, ends `--login` with
// its error (status 1, on standard error and in the account file), and the browser is shown the
// failure page: 400, an HTML document titled "Sign-in failed". No code is exchanged.
TEST_F(Driver, RefusedOrCodelessLoginEndsWithItsErrorAndTheFailurePage) {
  struct Case {
    std::string outcome;  // what the login page sends back beside the state
    std::string message;
  };
  const Case cases[] = {
      {"error=access_denied", "The sign-in was refused: access_denied"},
      {"code=", "The sign-in callback carried no authorization code."},
      {"note=no-code", "The sign-in callback carried no authorization code."},
  };
  fs::remove(tmp / "auth" / "localStorage.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    fake.on("GET", "/a/desktop-login/", login_page_answering(c.outcome));
    const fs::path account = tmp / "acct.json";
    const fs::path seen = tmp / ("browser-" + std::to_string(&c - cases) + ".json");
    const auto r = run({"--login", "--account-info-file", zp::path_text(account)}, std::nullopt,
                       {{"BROWSER", zp::path_text(zt_test::built_program("ztr_vellum/fake_browser"))},
                        {"ZT_FAKE_BROWSER_REPORT", zp::path_text(seen)},
                        {"ZTR_WEB_APP_PAGE_ROOT", fake.base_url() + "/a/"}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const Json info = read_json(account);
    EXPECT_EQ(info["logged_in"], false);
    EXPECT_NE(info["error"].get<std::string>().find(c.message), std::string::npos) << info;
    EXPECT_NE(r.err.find("[ERROR] " + info["error"].get<std::string>()), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp / "auth" / "localStorage.json"));

    // The browser may still be writing down what it was shown when the driver has ended.
    for (int i = 0; i < 1500 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(seen)) << "the browser reported no page";
    const Json page = read_json(seen);
    EXPECT_EQ(page["status"], 400);
    EXPECT_EQ(page["content_type"], "text/html; charset=utf-8");
    EXPECT_NE(page["body"].get<std::string>().find("<title>Sign-in failed</title>"), std::string::npos) << page;
    EXPECT_EQ(page["url"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << page;
  }
  for (const RecordedRequest& q : fake.requests()) EXPECT_NE(q.path, "/auth/desktop/token");
}
