#include "ztr_vellum/history_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace p = ztr_vellum::platform;
namespace h = ztr_vellum::history_log;
using p::Json;
using zt_test::slurp;
using zt_test::TempDir;

namespace {

const std::string kEol(p::kLineEnding);

std::vector<std::string> lines_of(const fs::path& path) {
  std::string text = slurp(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(kEol, start)) != std::string::npos; start = at + kEol.size()) {
    lines.push_back(text.substr(start, at - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends with the platform's line ending";
  return lines;
}

std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> keys;
  Json object = p::parse_json(line);
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

Json path_record() {
  return Json{{"file_hash", "0123456789abcdef"}, {"file_dir", "/r/0123456789abcdef"},
              {"dwg_path", "/d/A1.dwg"}, {"input_path", "/r/x/t_input.json"},
              {"output_path", "/r/x/t_out.json"}, {"status_path", ""},
              {"history_path", "/r/x/history.jsonl"}};
}

}  // namespace

TEST(HistoryLog, LineFormatSortedAtEveryLevelUnescapedWithFinalLineEnd) {
  TempDir dir;
  fs::path path = dir / "new" / "folders" / "h.jsonl";
  h::append_history(path, Json{{"b", 1}, {"a", "图纸"}, {"z", {{"y", true}, {"x", nullptr}}},
                               {"created_at", "2024-01-02T03:04:05"}});
  EXPECT_EQ(slurp(path), "{\"a\": \"图纸\", \"b\": 1, \"created_at\": \"2024-01-02T03:04:05\", "
                         "\"z\": {\"x\": null, \"y\": true}}" + kEol);
  h::append_history(path, Json{{"k", 2}});
  std::vector<std::string> lines = lines_of(path);
  ASSERT_EQ(lines.size(), 2u);
  std::string stamp = p::parse_json(lines[1])["created_at"].get<std::string>();
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[10], 'T');
}

TEST(HistoryLog, NothingAndFileSystemFailuresNeverDisturbTheCaller) {
  TempDir dir;
  EXPECT_NO_THROW(h::append_history(std::nullopt, Json{{"a", 1}}));
  dir.write("blocker", "x");
  EXPECT_NO_THROW(h::append_history(dir / "blocker" / "h.jsonl", Json{{"a", 1}}));
  fs::create_directory(dir / "a-directory.jsonl");
  EXPECT_NO_THROW(h::append_history(dir / "a-directory.jsonl", Json{{"a", 1}}));
  EXPECT_EQ(slurp(dir / "blocker"), "x");
}

TEST(HistoryLog, SerialisingErrorsReachTheCallerAndWriteNothing) {
  TempDir dir;
  fs::path path = dir / "h.jsonl";
  EXPECT_THROW(h::append_history(path, Json{{"a", std::string("\xff")}}), p::DecodeError);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THROW(h::append_history(path, Json::array()), p::TypeError);
}

TEST(HistoryLog, SuccessAndFailureKeyOrders) {
  TempDir dir;
  fs::path path = dir / "h.jsonl";
  Json input{{"dwg_name", "A1.dwg"}, {"dwg_dir", "D:\\Plans"}, {"entities", Json::array()}};
  h::append_success_history(path, {.task_id = "t", .input_data = input, .model = "m",
                                   .source_char_count = 10, .billable_char_count = 8,
                                   .available_chars = std::nullopt, .total_groups = 2,
                                   .extra = path_record()});
  h::append_failure_history(path, {.task_id = "t", .input_path = "/r/t.json", .input_data = &input,
                                   .model = "m", .source_char_count = 10,
                                   .billable_char_count = 0, .available_chars = 5,
                                   .total_groups = 2, .error = "失败", .error_code = 31,
                                   .extra = path_record()});
  h::append_success_history(path, {.task_id = "t", .input_data = input, .model = "m",
                                   .source_char_count = 10, .billable_char_count = 8,
                                   .available_chars = 3, .total_groups = 2});
  h::append_failure_history(path, {.task_id = "t", .input_path = "/r/t.json", .input_data = &input,
                                   .model = "m", .source_char_count = 10,
                                   .billable_char_count = 0, .available_chars = std::nullopt,
                                   .total_groups = 2, .error = "e", .error_code = 99});
  std::vector<std::string> lines = lines_of(path);
  ASSERT_EQ(lines.size(), 4u);
  const std::vector<std::string> with_paths = {
      "available_chars", "billable_char_count", "created_at", "dwg_dir", "dwg_name", "dwg_path",
      "file_dir", "file_hash", "history_path", "input_path", "model", "ok", "output_path",
      "source_char_count", "status_path", "task_id", "total_groups"};
  std::vector<std::string> failure_with_paths = with_paths;
  failure_with_paths.insert(failure_with_paths.begin() + 6, {"error", "error_code"});
  const std::vector<std::string> plain = {"available_chars", "billable_char_count", "created_at",
                                          "dwg_dir", "dwg_name", "model", "ok",
                                          "source_char_count", "task_id", "total_groups"};
  std::vector<std::string> failure_plain = plain;
  failure_plain.insert(failure_plain.begin() + 5, {"error", "error_code"});
  EXPECT_EQ(keys_of(lines[0]), with_paths);
  EXPECT_EQ(keys_of(lines[1]), failure_with_paths);
  EXPECT_EQ(keys_of(lines[2]), plain);
  EXPECT_EQ(keys_of(lines[3]), failure_plain);

  Json success = p::parse_json(lines[0]);
  EXPECT_EQ(success["ok"], true);
  EXPECT_EQ(success["available_chars"], nullptr);
  EXPECT_EQ(success["dwg_dir"], "D:\\Plans");
  EXPECT_FALSE(success.contains("entities"));
  Json failure = p::parse_json(lines[1]);
  EXPECT_EQ(failure["ok"], false);
  EXPECT_EQ(failure["error"], "失败");
  EXPECT_EQ(failure["error_code"], 31);
  EXPECT_EQ(failure["available_chars"], 5);
  EXPECT_NE(lines[1].find("失败"), std::string::npos) << "Chinese stays unescaped";
}

TEST(HistoryLog, FailureRecordFallbacks) {
  TempDir dir;
  fs::path path = dir / "h.jsonl";
  Json odd{{"dwg_name", 12}, {"dwg_dir", nullptr}};
  Json empty = Json::object();
  Json null_value;
  h::append_failure_history(path, {.task_id = "", .input_path = "/in/job.v2.json", .input_data = nullptr,
                                   .model = "", .source_char_count = 0, .billable_char_count = 0,
                                   .available_chars = std::nullopt, .total_groups = 0,
                                   .error = "e", .error_code = 1});
  for (const Json* input : {&odd, &empty, &null_value}) {
    h::append_failure_history(path, {.task_id = "kept", .input_path = "/in/job.json",
                                     .input_data = input, .model = "", .source_char_count = 0,
                                     .billable_char_count = 0, .available_chars = std::nullopt,
                                     .total_groups = 0, .error = "e", .error_code = 1});
  }
  std::vector<std::string> lines = lines_of(path);
  ASSERT_EQ(lines.size(), 4u);
  Json first = p::parse_json(lines[0]);
  EXPECT_EQ(first["task_id"], "job.v2");
  EXPECT_EQ(first["dwg_name"], "");
  EXPECT_EQ(first["dwg_dir"], "");
  Json second = p::parse_json(lines[1]);
  EXPECT_EQ(second["task_id"], "kept");
  EXPECT_EQ(second["dwg_name"], 12);      // stored values are copied as they are
  EXPECT_EQ(second["dwg_dir"], nullptr);
  EXPECT_EQ(p::parse_json(lines[2])["dwg_name"], "");
  EXPECT_EQ(p::parse_json(lines[3])["dwg_dir"], "");
}

TEST(HistoryLog, ExtraReplacesRecordKeysAndKeepsAGivenCreationStamp) {
  TempDir dir;
  fs::path path = dir / "h.jsonl";
  Json input{{"dwg_name", "n"}};
  h::append_success_history(path, {.task_id = "t", .input_data = input, .model = "asked",
                                   .source_char_count = 1, .billable_char_count = 1,
                                   .available_chars = 1, .total_groups = 1,
                                   .extra = Json{{"model", "replaced"}, {"created_at", "then"}}});
  h::append_success_history(path, {.task_id = "t", .input_data = input, .model = "asked",
                                   .source_char_count = 1, .billable_char_count = 1,
                                   .available_chars = 1, .total_groups = 1,
                                   .extra = Json::object()});
  std::vector<std::string> lines = lines_of(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(p::parse_json(lines[0])["model"], "replaced");
  EXPECT_EQ(p::parse_json(lines[0])["created_at"], "then");
  EXPECT_EQ(p::parse_json(lines[1])["model"], "asked");
  EXPECT_EQ(p::parse_json(lines[1])["dwg_dir"], "");
  EXPECT_EQ(keys_of(lines[1]).size(), 10u);
}

TEST(HistoryLog, DefaultHistoryPathBesideTheOutput) {
  EXPECT_EQ(h::default_history_path("/runs/a/whatever_out.json"),
            fs::path("/runs/a/cad_translate_history.jsonl"));
  EXPECT_EQ(h::default_history_path("out.json"), fs::path("cad_translate_history.jsonl"));
  EXPECT_EQ(h::default_history_path("rel/dir/o"), fs::path("rel/dir/cad_translate_history.jsonl"));
}

#ifdef _WIN32
TEST(HistoryLog, WindowsLinesEndWithCrLfAndKeepTextBreaksEscaped) {
  TempDir dir;
  fs::path path = dir / "h.jsonl";
  h::append_history(path, Json{{"error", "第一行\r\n第二行"},
                               {"created_at", "2024-01-02T03:04:05"},
                               {"dwg_dir", "D:\\图纸"}});
  h::append_history(path, Json{{"created_at", "2024-01-02T03:04:06"}});
  EXPECT_EQ(slurp(path),
            "{\"created_at\": \"2024-01-02T03:04:05\", \"dwg_dir\": \"D:\\\\图纸\", "
            "\"error\": \"第一行\\r\\n第二行\"}\r\n"
            "{\"created_at\": \"2024-01-02T03:04:06\"}\r\n");
  EXPECT_EQ(h::default_history_path("D:\\runs\\a\\x_out.json").native(),
            L"D:\\runs\\a\\cad_translate_history.jsonl");
}
#endif
