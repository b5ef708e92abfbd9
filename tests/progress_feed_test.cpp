#include "ztr_vellum/progress_feed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "tests/support/json_keys.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace p = ztr_vellum::platform;
using p::Json;
using ztr_vellum::progress_feed::TranslationStatusReporter;
using zt_test::slurp;
using zt_test::TempDir;

namespace {

const std::string kEol(p::kLineEnding);

using zt_test::keys_of;

// The keys of a status file in the order the file holds them.
std::vector<std::string> file_keys(const fs::path& path) {
  return keys_of(p::parse_json(slurp(path)));
}

void run_successful_stages(TranslationStatusReporter& reporter, int groups) {
  reporter.started({.task_id = "t1", .input_path = "in.json", .output_path = "out.json"});
  reporter.analyzing({.task_id = "t1", .dwg_name = "A1.dwg", .dwg_dir = "D", .model = "m"});
  reporter.groups_ready({.total_groups = groups, .source_char_count = 42});
  for (int i = 1; i <= groups; ++i) {
    reporter.group_started({.index = i, .total = groups, .group_id = "G" + std::to_string(i),
                            .paragraph_count = 2});
  }
  for (int i = 1; i <= groups; ++i) {
    reporter.group_done({.completed_groups = i, .model = "served", .quota_multiplier = "1.5",
                         .billable_char_count = 40, .available_chars = 900});
  }
  reporter.writing_result();
  reporter.completed({.available_chars = 900, .model = "served", .billable_char_count = 40});
}

// Makes `path` the current directory for the life of the object.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const fs::path& path) : saved_(fs::current_path()) {
    fs::current_path(path);
  }
  ~CurrentDirectory() { fs::current_path(saved_); }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  fs::path saved_;
};

}  // namespace

TEST(ProgressFeed, FailedFirstWritesExactlySixKeysByteForByte) {
  TempDir dir;
  fs::path target = dir / "s.json";
  TranslationStatusReporter reporter(target);
  reporter.failed({.error = "网络错误 \"x\"", .error_code = 11});

  std::string stamp = reporter.data()["updated_at"].get<std::string>();
  std::string expected = "{\n"
                         "  \"schema_version\": 1,\n"
                         "  \"status\": \"failed\",\n"
                         "  \"message\": \"翻译失败\",\n"
                         "  \"updated_at\": \"" + stamp + "\",\n"
                         "  \"error\": \"网络错误 \\\"x\\\"\",\n"
                         "  \"error_code\": 11\n"
                         "}\n";
  EXPECT_EQ(slurp(target), p::to_platform_text(expected));
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_FALSE(fs::exists(dir / "s.json.tmp"));
}

TEST(ProgressFeed, SuccessfulRunKeyOrderInEveryFile) {
  TempDir dir;
  fs::path given = dir / "given.json";
  fs::path stable = dir / "deep" / "er" / "palette-status.json";
  TranslationStatusReporter reporter({given, std::nullopt, stable});
  ASSERT_EQ(reporter.paths().size(), 2u);
  EXPECT_FALSE(fs::exists(given));  // creating the writer writes nothing
  EXPECT_FALSE(fs::exists(stable.parent_path()));

  run_successful_stages(reporter, 2);
  const std::vector<std::string> expected = {
      "schema_version", "status", "message", "updated_at", "task_id", "input_path",
      "output_path", "dwg_name", "dwg_dir", "current_group_index", "completed_groups", "model",
      "total_groups", "source_char_count", "current_group_id", "current_group_paragraph_count",
      "quota_multiplier", "billable_char_count", "available_chars", "error", "error_code"};
  for (const fs::path& file : {given, stable}) {
    EXPECT_EQ(file_keys(file), expected) << file;
    Json record = p::parse_json(slurp(file));
    EXPECT_EQ(record["status"], "completed");
    EXPECT_EQ(record["message"], "翻译完成");
    EXPECT_EQ(record["completed_groups"], 2);
    EXPECT_EQ(record["current_group_id"], "G2");
    EXPECT_EQ(record["error"], "");
    EXPECT_EQ(record["error_code"], 0);
    EXPECT_EQ(record["input_path"], "in.json");
    EXPECT_EQ(slurp(file), slurp(given));
    EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp"));
  }
}

TEST(ProgressFeed, RunWithoutGroupsEndsWithCompletedKeysInFirstSeenOrder) {
  TempDir dir;
  TranslationStatusReporter reporter(dir / "s.json");
  run_successful_stages(reporter, 0);
  std::vector<std::string> keys = file_keys(dir / "s.json");
  std::vector<std::string> tail(keys.end() - 4, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"available_chars", "billable_char_count", "error",
                                            "error_code"}));
  EXPECT_EQ(p::parse_json(slurp(dir / "s.json"))["model"], "served");
}

TEST(ProgressFeed, StageMessagesAndStatuses) {
  TranslationStatusReporter reporter(std::nullopt);
  struct Case {
    std::function<void()> stage;
    const char* status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[&] { reporter.started({.task_id = "t", .input_path = "i", .output_path = "o"}); },
       "started", "翻译任务已启动"},
      {[&] { reporter.analyzing({.task_id = "t", .dwg_name = "", .dwg_dir = "", .model = ""}); },
       "analyzing", "正在分析 CAD 文字布局"},
      {[&] { reporter.groups_ready({.total_groups = 1, .source_char_count = 1}); }, "translating",
       "正在调用翻译服务"},
      {[&] {
         reporter.group_started({.index = 1, .total = 1, .group_id = "G1", .paragraph_count = 1});
       },
       "translating", "后台正在翻译，请稍候"},
      {[&] { reporter.group_done({.completed_groups = 1}); }, "translating",
       "后台正在翻译，请稍候"},
      {[&] { reporter.writing_result(); }, "writing_result", "正在写入翻译结果"},
      {[&] { reporter.completed(); }, "completed", "翻译完成"},
      {[&] { reporter.failed({.error = "e", .error_code = 99}); }, "failed", "翻译失败"},
  };
  for (const Case& c : cases) {
    c.stage();
    EXPECT_EQ(reporter.data()["status"], c.status);
    EXPECT_EQ(reporter.data()["message"], c.message);
  }
  EXPECT_FALSE(reporter.data().contains("group_id"));
  EXPECT_EQ(reporter.data().size(), 21u) << "every key of the stages, no stray ones";
}

TEST(ProgressFeed, WriterOverNothingKeepsTheRecordOnly) {
  for (auto reporter : {TranslationStatusReporter(std::nullopt),
                        TranslationStatusReporter({std::nullopt, std::nullopt})}) {
    EXPECT_TRUE(reporter.paths().empty());
    EXPECT_FALSE(reporter.enabled());
    EXPECT_FALSE(reporter.path().has_value());
    EXPECT_EQ(keys_of(reporter.data()),
              (std::vector<std::string>{"schema_version", "status", "message", "updated_at"}));
    EXPECT_EQ(reporter.data()["status"], "idle");
    reporter.groups_ready({.total_groups = 3, .source_char_count = 7});
    EXPECT_EQ(reporter.data()["total_groups"], 3);
  }
}

TEST(ProgressFeed, SameFileTwiceIsWrittenOnceUnderTheFirstForm) {
  TempDir dir;
  fs::path absolute = dir / "sub" / "s.json";
  fs::create_directories(absolute.parent_path());
  // A relative form needs a current directory on the same drive as the file (Windows keeps the
  // temporary directory on C: while the tests may run from another drive).
  CurrentDirectory inside(dir.path());
  fs::path relative = fs::path("sub") / "s.json";
  fs::path dotted = dir / "sub" / "." / "s.json";
  TranslationStatusReporter reporter({relative, absolute, dotted, std::nullopt});
  ASSERT_EQ(reporter.paths().size(), 1u);
  EXPECT_EQ(reporter.paths()[0], relative);
  EXPECT_EQ(reporter.path(), relative);
  EXPECT_TRUE(reporter.enabled());
}

TEST(ProgressFeed, CompletedGroupsRule) {
  TranslationStatusReporter total(std::nullopt);
  total.groups_ready({.total_groups = 3, .source_char_count = 9});
  total.group_done({.completed_groups = 1});
  total.completed();
  EXPECT_EQ(total.data()["completed_groups"], 3);

  TranslationStatusReporter last_done(std::nullopt);
  last_done.group_done({.completed_groups = 2});
  last_done.completed();
  EXPECT_EQ(last_done.data()["completed_groups"], 2);

  TranslationStatusReporter neither(std::nullopt);
  neither.completed();
  EXPECT_EQ(neither.data()["completed_groups"], 0);
  EXPECT_EQ(neither.data()["available_chars"], nullptr);
}

TEST(ProgressFeed, ModelFallbackAndCompletedAfterFailed) {
  TranslationStatusReporter reporter(std::nullopt);
  reporter.group_done({.completed_groups = 1});
  EXPECT_EQ(reporter.data()["model"], "");
  reporter.analyzing({.task_id = "t", .dwg_name = "n", .dwg_dir = "d", .model = "asked"});
  reporter.group_done({.completed_groups = 1, .model = ""});
  EXPECT_EQ(reporter.data()["model"], "asked");
  reporter.group_done({.completed_groups = 1, .model = "served"});
  reporter.completed({.model = ""});
  EXPECT_EQ(reporter.data()["model"], "served");

  reporter.failed({.error = "boom", .error_code = 32});
  reporter.completed();
  EXPECT_EQ(reporter.data()["error"], "");
  EXPECT_EQ(reporter.data()["error_code"], 0);
  EXPECT_EQ(reporter.data()["status"], "completed");
  EXPECT_EQ(reporter.data()["dwg_name"], "n");  // earlier fields stay
}

TEST(ProgressFeed, FileSystemFailureEndsThePassAndIsSwallowed) {
  TempDir dir;
  dir.write("blocker", "not a folder");
  fs::path unreachable = dir / "blocker" / "s.json";  // its folder cannot be created
  fs::path later = dir / "later.json";
  TranslationStatusReporter reporter({unreachable, later});

  EXPECT_NO_THROW(reporter.started({.task_id = "t", .input_path = "i", .output_path = "o"}));
  EXPECT_EQ(reporter.data()["status"], "started");
  EXPECT_FALSE(fs::exists(later)) << "files after the failing one wait for the next stage";

  fs::remove(dir / "blocker");
  reporter.writing_result();
  EXPECT_EQ(p::parse_json(slurp(unreachable))["status"], "writing_result");
  EXPECT_EQ(p::parse_json(slurp(later))["task_id"], "t");
}

// Every write makes the folders again: one that is there (a run's folders are, after the first
// stage) and one that is missing, reached through a part that is not there and "..", which the
// walk takes as the system does when it opens the file.
TEST(ProgressFeed, StatusFilesLandInAFolderThatIsThereAndInOneThatIsMade) {
  TempDir dir;
  const fs::path deep = dir / "l1" / "l2" / "l3" / "l4" / "l5" / "l6";
  fs::create_directories(deep);
  const fs::path in_deep = deep / "t_status.json";
  const fs::path through_walk = dir / "l1" / "l2" / "gone" / ".." / "made" / "sub" / "panel.json";
  const fs::path landed = dir / "l1" / "l2" / "made" / "sub" / "panel.json";
  TranslationStatusReporter reporter({in_deep, through_walk});

  reporter.started({.task_id = "t", .input_path = "i", .output_path = "o"});
  for (const fs::path& file : {in_deep, landed}) {
    EXPECT_EQ(p::parse_json(slurp(file))["status"], "started") << file;
  }
#ifdef _WIN32
  EXPECT_FALSE(fs::exists(dir / "l1" / "l2" / "gone"));  // ".." goes by the text
#else
  EXPECT_TRUE(fs::is_directory(dir / "l1" / "l2" / "gone"));  // the system goes up from it
#endif

  // Folders taken away during the run are there again at the next stage.
  fs::remove_all(dir / "l1" / "l2" / "made");
  fs::remove_all(dir / "l1" / "l2" / "gone");
  fs::remove_all(dir / "l1" / "l2" / "l3" / "l4");
  reporter.writing_result();
  for (const fs::path& file : {in_deep, landed}) {
    EXPECT_EQ(p::parse_json(slurp(file))["status"], "writing_result") << file;
  }
  EXPECT_EQ(slurp(in_deep), slurp(landed));
}

TEST(ProgressFeed, WritesThroughTheTmpFileBesideTheTarget) {
  TempDir dir;
  fs::path target = dir / "palette-status.json";
  fs::path other = dir / "other";  // a name without a suffix
  TranslationStatusReporter reporter({other, target});
  reporter.writing_result();
  std::string before = slurp(target);
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(dir / "other.tmp"));

  // While another writer holds "<name>.tmp", the record goes through a name of this process's
  // own and the other writer's temporary file is left alone.
  const std::string own = "palette-status.json." + std::to_string(p::process_id()) + ".tmp";
  p::write_file(dir / "palette-status.json.tmp", "another driver's record");
  reporter.writing_result();
  EXPECT_EQ(p::parse_json(slurp(target))["status"], "writing_result");
  EXPECT_EQ(slurp(dir / "palette-status.json.tmp"), "another driver's record");
  EXPECT_FALSE(fs::exists(dir / own));
  before = slurp(target);

  // Directories standing where both temporary files go make the write fail: the target keeps
  // its previous record, whole.
  fs::remove(dir / "palette-status.json.tmp");
  fs::create_directory(dir / "palette-status.json.tmp");
  fs::create_directory(dir / own);
  reporter.failed({.error = "e", .error_code = 1});
  EXPECT_EQ(slurp(target), before);
  EXPECT_EQ(p::parse_json(slurp(other))["status"], "failed");

  fs::remove(dir / "palette-status.json.tmp");
  fs::remove(dir / own);
  reporter.failed({.error = "e", .error_code = 1});
  EXPECT_EQ(p::parse_json(slurp(target))["status"], "failed");
}

TEST(ProgressFeed, NonFileErrorsReachTheCallerAfterTheMerge) {
  TempDir dir;
  TranslationStatusReporter reporter(dir / "s.json");
  EXPECT_THROW(reporter.failed({.error = std::string("bad \xff byte"), .error_code = 99}),
               p::DecodeError);
  EXPECT_EQ(reporter.data()["error_code"], 99);
  EXPECT_FALSE(fs::exists(dir / "s.json"));
}

TEST(ProgressFeed, UpdateMergesInPlaceAndAppendsNewKeys) {
  TempDir dir;
  TranslationStatusReporter reporter(dir / "s.json");
  reporter.update({{"extra", 1}, {"message", "m"}});
  EXPECT_EQ(keys_of(reporter.data()),
            (std::vector<std::string>{"schema_version", "status", "message", "updated_at", "extra"}));
  Json record = p::parse_json(slurp(dir / "s.json"));
  EXPECT_EQ(record["status"], "idle");
  EXPECT_EQ(record["message"], "m");
}

#ifdef _WIN32
TEST(ProgressFeed, WindowsStatusFileHasCrLfLinesAndBackslashedPaths) {
  TempDir dir;
  fs::path target = dir / "s.json";
  TranslationStatusReporter reporter(target);
  reporter.started({.task_id = "t1",
                    .input_path = "D:/Plans/in.json",
                    .output_path = p::path_from_utf8("\\\\srv\\share\\图纸\\out.json"),
                    .dwg_name = "A1.dwg",
                    .dwg_dir = "D:\\Plans"});
  const std::string stamp = reporter.data()["updated_at"].get<std::string>();
  EXPECT_EQ(slurp(target), "{\r\n"
                           "  \"schema_version\": 1,\r\n"
                           "  \"status\": \"started\",\r\n"
                           "  \"message\": \"翻译任务已启动\",\r\n"
                           "  \"updated_at\": \"" + stamp + "\",\r\n"
                           "  \"task_id\": \"t1\",\r\n"
                           "  \"input_path\": \"D:\\\\Plans\\\\in.json\",\r\n"
                           "  \"output_path\": \"\\\\\\\\srv\\\\share\\\\图纸\\\\out.json\",\r\n"
                           "  \"dwg_name\": \"A1.dwg\",\r\n"
                           "  \"dwg_dir\": \"D:\\\\Plans\",\r\n"
                           "  \"current_group_index\": 0,\r\n"
                           "  \"completed_groups\": 0\r\n"
                           "}\r\n");
  // A line break inside a text is escaped, never turned into a line of the file.
  reporter.failed({.error = "a\nb", .error_code = 1});
  const std::string text = slurp(target);
  EXPECT_NE(text.find("\"error\": \"a\\nb\",\r\n"), std::string::npos) << text;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ASSERT_EQ(text[at - 1], '\r') << "bare line feed at " << at;
  }
}
#endif
