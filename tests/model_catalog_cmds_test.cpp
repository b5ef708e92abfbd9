/*
 * Runs a catalog refresh and a model selection against a canned HTTP server and a temporary
 * configuration folder. A refresh fetches the model list, clears a saved selection that the list
 * no longer holds and then writes a snapshot file; a selection is checked against that snapshot
 * and saved to the settings file. The tests stage the reply and the files first, make the call,
 * then compare the returned JSON, the thrown type and the bytes on disk. Environment variables
 * steer the code to the server and the folder, and the process-wide read retry policy is set and
 * reset around each test.
 */
#include "ztr_vellum/model_catalog_cmds.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/json_keys.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "ztr_vellum/model_prefs.hpp"
#include "ztr_vellum/translator_gateway.hpp"

namespace {

namespace fs = std::filesystem;
namespace mc = ztr_vellum::model_catalog_cmds;
namespace mp = ztr_vellum::model_prefs;
namespace tg = ztr_vellum::translator_gateway;
namespace platform = ztr_vellum::platform;
using platform::Json;

Json parse(const std::string& text) { return platform::parse_json(text); }

zt_test::CannedReply reply(int status, const std::string& body) {
  zt_test::CannedReply canned;
  canned.status = status;
  canned.body = body;
  return canned;
}

using zt_test::keys_of;

// Gives each test its own server, folder and environment, so no snapshot or settings file passes
// from one test to the next.
class ModelCatalogTest : public ::testing::Test {
 protected:
  ModelCatalogTest()
      : env_{{"ZT_API_BASE_URL", fake_.base_url()},
             {"ZT_TRANSLATOR_API_URL", std::nullopt},
             {"ZT_TRANSLATOR_API_TIMEOUT", "10"},
             {"ZT_CONFIG_DATA_ROOT", (dir_ / "conf").string()},
             {"ZT_CONFIG_DIR", dir_.path().string()}} {
    // Files that do not parse may be read again after a delay; zero keeps the tests with broken
    // JSON from waiting.
    mp::detail::read_retry_policy().delay = std::chrono::milliseconds(0);
  }
  // The policy lives outside the fixture, so the zero delay would leak into later tests unless the
  // defaults were put back.
  ~ModelCatalogTest() override { mp::detail::read_retry_policy() = {}; }

  // The data text is spliced unescaped into a success envelope, so it must itself be valid JSON.
  // Tests call this again, or follow it with serve_failure, and count on the newest reply for the
  // route being the one served.
  void serve_models(const std::string& data) {
    fake_.on("GET", "/translator/models",
             reply(200, R"({"errcode": 0, "errmsg": "ok", "data": )" + data + "}"));
  }
  void serve_failure(int status, const std::string& body) {
    fake_.on("GET", "/translator/models", reply(status, body));
  }

  fs::path snapshot_path() const { return dir_ / "conf" / "model-info.json"; }
  fs::path settings_path() const { return dir_ / "conf" / "settings.json"; }
  Json snapshot_on_disk() const { return parse(zt_test::slurp(snapshot_path())); }
  Json settings_on_disk() const { return parse(zt_test::slurp(settings_path())); }

  zt_test::FakeHttpServer fake_;
  zt_test::TempDir dir_{"models"};
  // Must stay declared after fake_ and dir_: its initializer asks both for their address and path,
  // and members are built in declaration order. It is also destroyed first, while the server and
  // the folder still exist.
  zt_test::ScopedEnv env_;
};

TEST_F(ModelCatalogTest, ASuccessfulRefreshWritesTheSnapshotAtTheDefaultPlace) {
  EXPECT_EQ(mc::default_model_info_path(), snapshot_path());
  // Four entries go in and two come out: the bare string and the entry with an empty alias are
  // dropped. The default model is trimmed to "deep-x", while the alias inside the list keeps its
  // blanks.
  serve_models(R"({"default_model": " deep-x ", "models": [
      {"model": " deep-x ", "display_name": "", "description": "fast", "quota_multiplier": "x12", "is_default": true},
      {"model": "lite", "display_name": "Lite 模型", "quota_multiplier": 1},
      "not an object",
      {"model": ""}]})");

  const Json snapshot = mc::refresh_model_catalog();
  // Fatal on a mismatch, because the next check indexes the first request.
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(fake_.requests()[0].method, "GET");

  // Compared as a list, so the order of the keys counts as well as their presence.
  EXPECT_EQ(keys_of(snapshot),
            (std::vector<std::string>{"schema_version", "updated_at", "default_model", "models", "error"}));
  EXPECT_EQ(snapshot["schema_version"], 1);
  // The time differs on each run, so just its shape is checked: seconds precision, no fraction and
  // no zone suffix.
  EXPECT_TRUE(std::regex_match(snapshot["updated_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_EQ(snapshot["default_model"], "deep-x");
  EXPECT_EQ(snapshot["error"], "");
  // The alias stays as the service gave it; an empty display name falls back to it.
  EXPECT_EQ(platform::dump_one_line(snapshot["models"]),
            platform::dump_one_line(parse(R"([
      {"model": " deep-x ", "display_name": " deep-x ", "description": "fast", "quota_multiplier": "x12", "is_default": true},
      {"model": "lite", "display_name": "Lite 模型", "description": "", "quota_multiplier": "1", "is_default": false}])")));

  // The file holds exactly what was returned, in the file form.
  EXPECT_EQ(zt_test::slurp(snapshot_path()),
            platform::to_platform_text(platform::dump_indented(snapshot) + "\n"));
  // The listing must hold nothing but the snapshot. A leftover temporary file would show here, and
  // so would a settings file created although no selection was saved.
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(snapshot_path().parent_path())) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<fs::path>{"model-info.json"});
}

TEST_F(ModelCatalogTest, AGivenOutputPathIsNormalisedAndItsFoldersCreated) {
  serve_models(R"({"models": []})");
  // The ".." cancels "b", so the file must land in a/c. The default place stays empty, as a given
  // path replaces it and is not an extra copy.
  const fs::path given = dir_ / "a" / "b" / ".." / "c" / "m.json";
  const Json snapshot = mc::refresh_model_catalog(given);
  EXPECT_EQ(snapshot["models"], Json::array());
  EXPECT_EQ(snapshot["default_model"], "");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "a" / "c" / "m.json"));
  EXPECT_FALSE(fs::exists(snapshot_path()));
}

TEST_F(ModelCatalogTest, ASelectionTheServiceNoLongerOffersIsCleared) {
  struct Case {
    const char* settings;
    const char* models;
    bool cleared;
  };
  const Case cases[] = {
      {R"({"apply_mode": "append", "selected_model": "gone", "high_cost_confirmed_model": "gone"})",
       R"([{"model": "a"}])", true},
      {R"({"selected_model": "gone", "high_cost_confirmed_model": "gone"})", R"([])", true},
      // Still offered, with or without blanks around it in the service's list.
      {R"({"selected_model": "a", "high_cost_confirmed_model": "a"})", R"([{"model": "  a "}])", false},
      {R"({"selected_model": "a", "high_cost_confirmed_model": "a"})", R"([{"model": "a"}])", false},
      // An empty selection is left alone.
      {R"({"selected_model": "", "high_cost_confirmed_model": "x", "stray": 1})", R"([])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " / " + c.models);
    dir_.write("conf/settings.json", c.settings);
    serve_models(std::string(R"({"models": )") + c.models + "}");
    mc::refresh_model_catalog();
    if (c.cleared) {
      // Clearing is not symmetric: the confirmation key is removed, but the selection stays as an
      // empty string. Other options such as "apply_mode" survive, and the save stamps
      // schema_version 1.
      Json expected = parse(c.settings);
      expected.erase("high_cost_confirmed_model");
      expected["selected_model"] = "";
      expected["schema_version"] = 1;
      EXPECT_EQ(settings_on_disk(), expected);
    } else {
      // Comparing bytes proves that no save took place: a save would add "schema_version" and, in
      // the last case, drop "stray".
      EXPECT_EQ(zt_test::slurp(settings_path()), c.settings);  // not rewritten
    }
  }
}

TEST_F(ModelCatalogTest, AFailedRefreshKeepsTheListsAndReportsTheFailure) {
  serve_models(R"({"default_model": "a", "models": [{"model": "a", "quota_multiplier": "12"}]})");
  const Json good = mc::refresh_model_catalog();
  // Mark the previous snapshot so the rewrite is visible, and give it a key of its own.
  Json previous = snapshot_on_disk();
  // Timestamps have one-second precision, so two refreshes in the same second could look alike. A
  // date far in the past makes the update certain to show.
  previous["updated_at"] = "2000-01-01T00:00:00";
  previous["panel_note"] = "kept";
  dir_.write("conf/model-info.json", platform::dump_indented(previous) + "\n");

  serve_failure(503, "down");
  try {
    mc::refresh_model_catalog();
    FAIL() << "no error";
  } catch (const tg::TranslatorApiServerError& error) {
    const Json after = snapshot_on_disk();
    // The error form is laid over the previous object: known keys are updated where they stand and
    // the foreign "panel_note" keeps its place at the end.
    EXPECT_EQ(keys_of(after), (std::vector<std::string>{"schema_version", "updated_at", "default_model",
                                                        "models", "error", "panel_note"}));
    EXPECT_EQ(after["default_model"], "a");
    EXPECT_EQ(after["models"], good["models"]);
    EXPECT_EQ(after["panel_note"], "kept");
    EXPECT_EQ(after["error"], error.what());
    EXPECT_NE(after["error"], "");
    EXPECT_NE(after["updated_at"], "2000-01-01T00:00:00");
  }

  // An envelope failure is recorded with the service's text.
  fake_.on("GET", "/translator/models",
           reply(200, R"({"errcode": 201401, "errmsg": "模型不可用", "data": {}})"));
  // The HTTP status is 200 here, so the failure comes from the nonzero errcode alone, and it
  // surfaces as a different exception type than the 503 did.
  EXPECT_THROW(mc::refresh_model_catalog(), tg::TranslatorApiModelError);
  EXPECT_EQ(snapshot_on_disk()["error"], "模型不可用");
  EXPECT_EQ(snapshot_on_disk()["models"], good["models"]);
}

TEST_F(ModelCatalogTest, AFailedRefreshWithoutUsablePreviousListsWritesOnlyTheErrorKeys) {
  fake_.on("GET", "/translator/models", reply(200, R"({"errcode": 0, "data": {}})"));
  // In turn: no file, broken JSON, a root that is not an object, an object without lists, and the
  // same object behind a byte order mark. None has lists to carry over.
  const char* previous_cases[] = {nullptr, "not json", "[1]", "{}", "\xEF\xBB\xBF{}"};
  for (const char* previous : previous_cases) {
    SCOPED_TRACE(previous ? previous : "(no file)");
    fs::remove(snapshot_path());
    if (previous != nullptr) dir_.write("conf/model-info.json", previous);
    EXPECT_THROW(mc::refresh_model_catalog(), tg::TranslatorApiServerError);
    const Json after = snapshot_on_disk();
    // The list keys are left out altogether, not written as empty values.
    EXPECT_EQ(keys_of(after), (std::vector<std::string>{"schema_version", "updated_at", "error"}));
    EXPECT_EQ(after["error"], "翻译服务器返回结果缺少 models 数组。");
  }
}

TEST_F(ModelCatalogTest, BadBytesInThePreviousSnapshotReplaceTheServiceFailure) {
  serve_failure(500, "boom");
  // C0 AF is an overlong form that UTF-8 forbids. Undecodable bytes are treated more strictly than
  // broken JSON: the decoding error is thrown in place of the server error, and the file keeps its
  // bytes.
  const std::string bad = "{\"models\": [{\"model\": \"\xC0\xAF\"}]}";
  dir_.write("conf/model-info.json", bad);
  EXPECT_THROW(mc::refresh_model_catalog(), platform::DecodeError);
  EXPECT_EQ(zt_test::slurp(snapshot_path()), bad);
}

TEST_F(ModelCatalogTest, AnUnreadablePreviousSnapshotIsNotReplacedAndTheFailureStillArrives) {
  serve_failure(500, "boom");
  // A folder with something in it can be neither read as a file nor replaced by one, so the error
  // form has nowhere to go. The caller must still get the service's error, not the file system's.
  fs::create_directories(snapshot_path() / "held");
  EXPECT_THROW(mc::refresh_model_catalog(), tg::TranslatorApiServerError);
  EXPECT_TRUE(fs::is_directory(snapshot_path() / "held"));
}

TEST_F(ModelCatalogTest, SettingsFailuresAreRecordedLikeServiceFailures) {
  serve_models(R"({"models": [{"model": "a"}]})");
  mc::refresh_model_catalog();
  // The byte FF never occurs in UTF-8. The fetch itself succeeds this time; the refresh fails when
  // it reads the settings to check the selection, and that failure is recorded in the snapshot
  // too.
  dir_.write("conf/settings.json", "{\"selected_model\": \"\xFF\"}");
  EXPECT_THROW(mc::refresh_model_catalog(), platform::DecodeError);
  const Json after = snapshot_on_disk();
  EXPECT_EQ(after["models"], parse(R"([{"model": "a", "display_name": "a", "description": "",
                                       "quota_multiplier": "", "is_default": false}])"));
  EXPECT_NE(after["error"].get<std::string>().find("decode"), std::string::npos) << after["error"];
}

TEST_F(ModelCatalogTest, AClearedSelectionStaysClearedWhenTheSnapshotCannotBeWritten) {
  dir_.write("conf/settings.json", R"({"selected_model": "gone", "high_cost_confirmed_model": "gone"})");
  serve_models(R"({"models": [{"model": "a"}]})");
  // Rebuilds the name of the writer's temporary file, for example model-info.json.4321.tmp for
  // process 4321, and puts a non-empty folder there so that the write fails.
  fs::path blocker = platform::resolved_path(snapshot_path());
  blocker += "." + std::to_string(platform::process_id()) + ".tmp";
  fs::create_directories(blocker / "x");
  // The error form cannot be written either: that failure arrives in place of the first.
  EXPECT_THROW(mc::refresh_model_catalog(), platform::FileSystemError);
  EXPECT_FALSE(fs::exists(snapshot_path()));
  // The settings are saved before the snapshot is written, and the later failure does not roll
  // them back.
  EXPECT_EQ(settings_on_disk(), parse(R"({"selected_model": "", "schema_version": 1})"));
}

TEST_F(ModelCatalogTest, AFailureWithoutTextIsStillVisibleInTheSnapshot) {
  const fs::path target = dir_ / "conf" / "model-info.json";
  // Calls the shared refresh step with a builder that just throws, so no server is involved. The
  // lambda needs its explicit return type, since a body that only throws would deduce void.
  EXPECT_THROW(mp::detail::refresh_snapshot(target, []() -> Json { throw std::runtime_error(""); }),
               std::runtime_error);
  EXPECT_EQ(snapshot_on_disk()["error"], "未知错误");
  // An int has no what() text, yet it must be recorded with the same fallback message and reach
  // the caller with its type unchanged.
  EXPECT_THROW(mp::detail::refresh_snapshot(target, []() -> Json { throw 7; }), int);
  EXPECT_EQ(snapshot_on_disk()["error"], "未知错误");
  // A text in another encoding (an operating-system message) is recorded readably and the
  // failure itself still arrives.
  EXPECT_THROW(mp::detail::refresh_snapshot(
                   target, []() -> Json { throw std::runtime_error("\xB7\xC3 denied"); }),
               std::runtime_error);
  // Neither byte forms a valid sequence: B7 is a stray continuation byte and C3 is followed by a
  // blank. Each becomes one replacement character and the ASCII rest is kept.
  EXPECT_EQ(snapshot_on_disk()["error"], "\uFFFD\uFFFD denied");
}

TEST_F(ModelCatalogTest, CatalogModelNames) {
  EXPECT_TRUE(mc::detail::_catalog_models(std::nullopt).empty());
  EXPECT_TRUE(mc::detail::_catalog_models(Json::object()).empty());
  EXPECT_TRUE(mc::detail::_catalog_models(parse(R"({"models": {"a": 1}})")).empty());
  // " a " and "a" meet in one trimmed name and the number 7 becomes "7". Zero counts as empty,
  // like null and blanks; the entry without "model" and the bare string are skipped.
  EXPECT_EQ(mc::detail::_catalog_models(parse(
                R"({"models": [{"model": " a "}, {"model": 7}, {"model": 0}, {"model": null}, {"model": "  "},
                               {"x": "b"}, "c", {"model": "a"}]})")),
            (std::set<std::string>{"a", "7"}));
}

TEST_F(ModelCatalogTest, SelectingTheServiceDefaultNeedsNoSnapshot) {
  dir_.write("conf/settings.json", R"({"selected_model": "a", "high_cost_confirmed_model": "a"})");
  // A blank alias means the service's default, so there is nothing to look up. The result is a
  // minimal catalog built in memory, and the confirmation for "a" goes because the selection
  // changed.
  const Json result = mc::set_model_selection("  ");
  EXPECT_EQ(platform::dump_one_line(result),
            R"({"schema_version": 1, "default_model": "", "models": [], "selected_model": ""})");
  EXPECT_EQ(settings_on_disk(), parse(R"({"selected_model": "", "schema_version": 1})"));
  EXPECT_FALSE(fs::exists(snapshot_path()));
}

TEST_F(ModelCatalogTest, AnAliasTheSnapshotDoesNotListIsRefused) {
  const std::string settings = R"({"selected_model": "a"})";
  dir_.write("conf/settings.json", settings);
  // The cast gives the braced list a single element type; a bare nullptr beside string literals
  // would not deduce.
  for (const char* snapshot : {static_cast<const char*>(nullptr), R"({"models": [{"model": "a"}]})", "oops"}) {
    SCOPED_TRACE(snapshot ? snapshot : "(no snapshot)");
    fs::remove(snapshot_path());
    if (snapshot != nullptr) dir_.write("conf/model-info.json", snapshot);
    try {
      mc::set_model_selection(" deep-x ");
      FAIL() << "no error";
    } catch (const platform::InvalidValueError& error) {
      EXPECT_STREQ(error.what(), "模型不在当前可用模型列表中：deep-x");
    }
    // The check comes before the save, so a refused alias leaves the settings bytes as they were.
    EXPECT_EQ(zt_test::slurp(settings_path()), settings);
  }
}

TEST_F(ModelCatalogTest, AListedAliasIsSavedTrimmedAndTheSnapshotReturned) {
  const std::string snapshot =
      R"({"schema_version": 1, "default_model": "a", "selected_model": "old", "models": [{"model": " deep-x "}], "error": ""})";
  const fs::path given = dir_.write("elsewhere/models.json", snapshot);
  dir_.write("conf/settings.json", R"({"output_mode": "bilingual", "high_cost_confirmed_model": "a"})");

  const Json result = mc::set_model_selection("\tdeep-x  ", given);
  Json expected = parse(snapshot);
  expected["selected_model"] = "deep-x";  // in place
  // Comparing the dumped text makes key order count: "selected_model" must be overwritten in its
  // old position, not moved to the end.
  EXPECT_EQ(platform::dump_one_line(result), platform::dump_one_line(expected));
  EXPECT_EQ(settings_on_disk(),
            parse(R"({"output_mode": "bilingual", "selected_model": "deep-x", "schema_version": 1})"));
  EXPECT_EQ(zt_test::slurp(given), snapshot);  // the snapshot is not written

  // Without "selected_model" in the snapshot it is appended last.
  dir_.write("conf/model-info.json", R"({"models": [{"model": "b"}], "error": ""})");
  EXPECT_EQ(platform::dump_one_line(mc::set_model_selection("b")),
            R"({"models": [{"model": "b"}], "error": "", "selected_model": "b"})");
  // The given path, not the default one, was checked above: "deep-x" is not in the default.
  EXPECT_THROW(mc::set_model_selection("deep-x"), platform::InvalidValueError);
}

TEST_F(ModelCatalogTest, BadSnapshotBytesFailEverySelection) {
  // ED A0 80 would encode a surrogate, which UTF-8 forbids. The snapshot is read before anything
  // is saved, even for a blank alias, so both calls fail and no settings file appears.
  dir_.write("conf/model-info.json", "{\"models\": [{\"model\": \"\xED\xA0\x80\"}]}");
  EXPECT_THROW(mc::set_model_selection(""), platform::DecodeError);
  EXPECT_THROW(mc::set_model_selection("a"), platform::DecodeError);
  EXPECT_FALSE(fs::exists(settings_path()));
}

#ifdef _WIN32
// Every "\n" of a text as CR LF, as Windows text mode writes it.
std::string crlf(const std::string& text) {
  // Expects bare "\n" line ends; a CR already in the text would end up doubled.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Without a configuration-data setting the snapshot and the settings file lie under %APPDATA%,
// in the application's folder. Both are written in text mode (CR LF), and the error form of a
// failed refresh reads the previous CR LF snapshot back and keeps its lists.
TEST_F(ModelCatalogTest, WindowsSnapshotUnderAppDataWithCrLfLines) {
  zt_test::TempDir appdata("ztv-roaming");
  // The fixture set this variable, and it would decide the folder before %APPDATA% was looked at.
  env_.unset("ZT_CONFIG_DATA_ROOT");
  env_.unset("ZT_APP_NAME");
  // The folder name goes through an explicit UTF-8 conversion, because a narrow string given to a
  // Windows path is read in the active code page.
  env_.set("APPDATA", platform::path_text(appdata / platform::path_from_utf8("数据")));
  const fs::path folder = appdata / platform::path_from_utf8("数据") / "Zantaro" / "config";
  EXPECT_EQ(platform::path_text(mc::default_model_info_path()),
            platform::path_text(folder / "model-info.json"));

  serve_models(R"({"default_model": "a", "models": [{"model": "a", "display_name": "模型 A"}]})");
  const Json snapshot = mc::refresh_model_catalog();
  const std::string written = zt_test::slurp(folder / "model-info.json");
  EXPECT_EQ(written, crlf(platform::dump_indented(snapshot) + "\n"));
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test.
  EXPECT_EQ(written.rfind("{\r\n  \"schema_version\": 1,\r\n", 0), 0u) << written;

  EXPECT_EQ(mc::set_model_selection(" a ")["selected_model"], "a");
  EXPECT_EQ(zt_test::slurp(folder / "settings.json"),
            "{\r\n  \"selected_model\": \"a\",\r\n  \"schema_version\": 1\r\n}\r\n");

  serve_failure(500, "down");
  EXPECT_THROW(mc::refresh_model_catalog(), tg::TranslatorApiServerError);
  const std::string after = zt_test::slurp(folder / "model-info.json");
  const Json failed = parse(after);
  EXPECT_EQ(failed["models"], snapshot["models"]);
  EXPECT_NE(failed["error"], "");
  // Parsing and writing again must give the same bytes; a CR doubled while the old snapshot was
  // carried over would show up here.
  EXPECT_EQ(after, crlf(platform::dump_indented(failed) + "\n"));
}
#endif

}  // namespace
