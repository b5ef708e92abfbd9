#include "ztr_vellum/model_prefs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace mp = ztr_vellum::model_prefs;
namespace platform = ztr_vellum::platform;
using platform::Json;

class ModelPrefsTest : public ::testing::Test {
 protected:
  ModelPrefsTest()
      : env_{{"ZT_CONFIG_DATA_ROOT", (dir_ / "conf" / "data").string()},
             {"ZT_CONFIG_DIR", dir_.path().string()}} {}
  ~ModelPrefsTest() override { mp::detail::read_retry_policy() = {}; }

  fs::path settings_path() const { return dir_ / "conf" / "data" / "settings.json"; }
  fs::path snapshot_path() const { return dir_ / "conf" / "data" / "model-info.json"; }
  void write_settings(const std::string& bytes) const { dir_.write("conf/data/settings.json", bytes); }
  void write_snapshot(const std::string& bytes) const { dir_.write("conf/data/model-info.json", bytes); }
  Json settings_on_disk() const { return platform::parse_json(zt_test::slurp(settings_path())); }
  std::vector<fs::path> files_in_config() const {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(settings_path().parent_path())) {
      // The lock file that orders our own writers stays beside the settings for good.
      if (entry.path().filename() == "settings.json.lock") continue;
      names.push_back(entry.path().filename());
    }
    return names;
  }

  zt_test::TempDir dir_{"prefs"};
  zt_test::ScopedEnv env_;
};

TEST_F(ModelPrefsTest, PathsFollowTheConfigurationDirectoryAtEveryCall) {
  EXPECT_EQ(mp::get_settings_path(), settings_path());
  zt_test::ScopedEnv other{{"ZT_CONFIG_DATA_ROOT", (dir_ / "elsewhere").string()}};
  EXPECT_EQ(mp::get_settings_path(), dir_ / "elsewhere" / "settings.json");
}

TEST_F(ModelPrefsTest, WithoutAFileEverythingReadsEmptyAndAFirstSaveCreatesTheFolder) {
  EXPECT_EQ(mp::load_settings(), Json::object());
  EXPECT_EQ(mp::get_selected_model(), "");
  EXPECT_EQ(mp::get_high_cost_confirmed_model(), "");
  EXPECT_EQ(mp::get_cached_translator_model("m"), std::nullopt);

  mp::set_selected_model("  deep-x ");
  EXPECT_EQ(zt_test::slurp(settings_path()),
            platform::to_platform_text(
                "{\n  \"selected_model\": \"deep-x\",\n  \"schema_version\": 1\n}\n"));
  EXPECT_EQ(mp::get_selected_model(), "deep-x");
  // The temporary file is gone after the replacement.
  EXPECT_EQ(files_in_config(), std::vector<fs::path>{"settings.json"});
}

TEST_F(ModelPrefsTest, SaveKeepsOnlySettingsKeysInTheirOrderWithSchemaVersionOne) {
  struct Case {
    const char* data;
    const char* written;
  };
  const Case cases[] = {
      {R"({"theme": "dark", "apply_mode": "replace"})",
       R"({"apply_mode": "replace", "schema_version": 1})"},
      {R"({"schema_version": 7, "output_mode": "bilingual"})",
       R"({"schema_version": 1, "output_mode": "bilingual"})"},
      {R"({})", R"({"schema_version": 1})"},
      // Panel values are carried untouched, whatever their kind; one that has no JSON form (NaN,
      // an infinity) is written as null, as the panel's strict reader would refuse the file.
      {R"({"line_spacing_factor": 1.25, "target_lang": "日本語", "original_text_height_scale": [1, {"a": Infinity}],
          "translation_text_height_scale": NaN, "selected_model": 5, "high_cost_confirmed_model": null})",
       R"({"line_spacing_factor": 1.25, "target_lang": "日本語", "original_text_height_scale": [1, {"a": null}],
          "translation_text_height_scale": null, "selected_model": 5, "high_cost_confirmed_model": null,
          "schema_version": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    mp::save_settings(platform::parse_json(c.data));
    const std::string bytes = zt_test::slurp(settings_path());
    EXPECT_EQ(bytes, platform::to_platform_text(
                         platform::dump_indented(platform::parse_json(c.written)) + "\n"));
  }
  // Non-ASCII text is written as it is.
  EXPECT_NE(zt_test::slurp(settings_path()).find("日本語"), std::string::npos);

  // A panel value beyond 64 bits, or beyond a double's range, survives a save of the selection
  // as it was written.
  // A value that is not JSON becomes null there.
  write_settings(R"({"line_spacing_factor": 123456789012345678901234567890, "output_mode": 1e400,
                     "apply_mode": -1e-400, "target_lang": -Infinity, "translation_text_height_scale": NaN})");
  mp::set_selected_model("m");
  const std::string saved = zt_test::slurp(settings_path());
  for (const char* member : {"\"line_spacing_factor\": 123456789012345678901234567890,",
                             "\"output_mode\": 1e400,", "\"apply_mode\": -1e-400,",
                             "\"target_lang\": null,", "\"translation_text_height_scale\": null,"}) {
    EXPECT_NE(saved.find(member), std::string::npos) << member << "\n" << saved;
  }
  EXPECT_EQ(saved.find("NaN"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("Infinity"), std::string::npos) << saved;
}

TEST_F(ModelPrefsTest, SaveRefusesANonObjectBeforeWriting) {
  EXPECT_THROW(mp::save_settings(Json::array({1})), platform::TypeError);
  EXPECT_THROW(mp::save_settings(Json()), platform::TypeError);
  // A text that is not UTF-8 would leave a file that no later read could decode.
  EXPECT_THROW(mp::save_settings(Json{{"target_lang", "caf\xE9"}}), platform::DecodeError);
  EXPECT_FALSE(fs::exists(settings_path().parent_path()));

  write_settings(R"({"apply_mode": "append", "selected_model": "m"})");
  EXPECT_THROW(mp::set_selected_model("bad \xFF alias"), platform::DecodeError);
  EXPECT_THROW(mp::set_high_cost_confirmed_model("\xC0\xAF"), platform::DecodeError);
  EXPECT_EQ(zt_test::slurp(settings_path()), R"({"apply_mode": "append", "selected_model": "m"})");
  EXPECT_EQ(files_in_config(), std::vector<fs::path>{"settings.json"});
}

TEST_F(ModelPrefsTest, UnusableFilesReadAsEmptyButBadBytesAreADecodingError) {
  const char* empty_cases[] = {"[1, 2]", "\"text\"", "null", "{\"apply_mode\": ", "", "  \n",
                               "\xEF\xBB\xBF[]"};
  for (const char* bytes : empty_cases) {
    SCOPED_TRACE(bytes);
    write_settings(bytes);
    EXPECT_EQ(mp::load_settings(), Json::object());
    EXPECT_EQ(mp::get_selected_model(), "");
  }

  write_settings("\xEF\xBB\xBF{\"selected_model\": \" m1 \", \"high_cost_confirmed_model\": \"m1\"}");
  EXPECT_EQ(mp::get_selected_model(), "m1");
  EXPECT_EQ(mp::get_high_cost_confirmed_model(), "m1");

  write_settings("{\"selected_model\": \"caf\xE9\"}");
  EXPECT_THROW(mp::load_settings(), platform::DecodeError);
  EXPECT_THROW(mp::get_selected_model(), platform::DecodeError);
  EXPECT_THROW(mp::set_selected_model("x"), platform::DecodeError);
  EXPECT_EQ(zt_test::slurp(settings_path()), "{\"selected_model\": \"caf\xE9\"}");
}

TEST_F(ModelPrefsTest, GettersTakeOnlyTextValues) {
  const char* cases[] = {R"({"selected_model": 5, "high_cost_confirmed_model": true})",
                         R"({"selected_model": null, "high_cost_confirmed_model": ["m"]})",
                         R"({"selected_model": {"m": 1}, "high_cost_confirmed_model": 0})"};
  for (const char* bytes : cases) {
    SCOPED_TRACE(bytes);
    write_settings(bytes);
    EXPECT_EQ(mp::get_selected_model(), "");
    EXPECT_EQ(mp::get_high_cost_confirmed_model(), "");
  }
}

TEST_F(ModelPrefsTest, AChangedSelectionForgetsTheConfirmation) {
  struct Case {
    const char* before;
    const char* selection;
    bool confirmation_kept;
  };
  const Case cases[] = {
      {R"({"selected_model": "m", "high_cost_confirmed_model": "m"})", "  m\t", true},
      {R"({"selected_model": "m", "high_cost_confirmed_model": "m"})", "other", false},
      {R"({"selected_model": "m", "high_cost_confirmed_model": "m"})", "", false},
      // No selection saved before: the confirmed alias is still a change.
      {R"({"high_cost_confirmed_model": "m"})", "m", false},
      // The old selection is compared by its text form: the number 5 equals "5".
      {R"({"selected_model": 5, "high_cost_confirmed_model": "x"})", "5", true},
      {R"({"selected_model": " m ", "high_cost_confirmed_model": "x"})", "m", true},
      {R"({"selected_model": false, "high_cost_confirmed_model": "x"})", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " <- '" + c.selection + "'");
    write_settings(c.before);
    mp::set_selected_model(c.selection);
    const Json saved = settings_on_disk();
    EXPECT_EQ(saved.contains("high_cost_confirmed_model"), c.confirmation_kept);
    EXPECT_EQ(saved["selected_model"], platform::trim(c.selection));
    EXPECT_EQ(saved["schema_version"], 1);
  }
}

TEST_F(ModelPrefsTest, ChangesCarryThePanelOptionsAndDropForeignKeys) {
  const std::string panel =
      R"({"apply_mode": "append", "stray": 1, "target_lang": "en", "schema_version": 3,)"
      R"( "line_spacing_factor": 1.5, "output_mode": "bilingual"})";
  write_settings(panel);
  mp::set_high_cost_confirmed_model("  deep-x ");
  EXPECT_EQ(settings_on_disk(),
            platform::parse_json(R"({"apply_mode": "append", "target_lang": "en", "schema_version": 1,
               "line_spacing_factor": 1.5, "output_mode": "bilingual",
               "high_cost_confirmed_model": "deep-x"})"));
  EXPECT_EQ(mp::get_high_cost_confirmed_model(), "deep-x");
  EXPECT_EQ(mp::get_selected_model(), "");  // the selection is not consulted

  mp::set_high_cost_confirmed_model("   ");
  EXPECT_EQ(settings_on_disk()["high_cost_confirmed_model"], "");

  mp::clear_high_cost_confirmed_model();
  EXPECT_FALSE(settings_on_disk().contains("high_cost_confirmed_model"));
  EXPECT_EQ(settings_on_disk()["apply_mode"], "append");
  mp::clear_high_cost_confirmed_model();  // nothing to remove: still a valid save
  EXPECT_EQ(settings_on_disk()["output_mode"], "bilingual");
}

// The panel may be rewriting the file in place when it is read: a change must never replace
// its options with a map built from a failed read.
TEST_F(ModelPrefsTest, AChangeOverAFileThatCannotBeParsedFailsWithoutWriting) {
  mp::detail::read_retry_policy().delay = std::chrono::milliseconds(0);
  int retries = 0;
  mp::detail::read_retry_policy().before_retry = [&](int) { ++retries; };

  const std::string torn = R"({"apply_mode": "append", "target_la)";
  const std::string wrong_root = R"(["apply_mode"])";
  for (const std::string& bytes : {torn, wrong_root}) {
    SCOPED_TRACE(bytes);
    write_settings(bytes);
    retries = 0;
    EXPECT_THROW(mp::set_selected_model("m"), platform::InvalidValueError);
    EXPECT_THROW(mp::set_high_cost_confirmed_model("m"), platform::InvalidValueError);
    EXPECT_THROW(mp::clear_high_cost_confirmed_model(), platform::InvalidValueError);
    EXPECT_GT(retries, 0);
    EXPECT_EQ(zt_test::slurp(settings_path()), bytes);
    EXPECT_EQ(files_in_config(), std::vector<fs::path>{"settings.json"});
  }
  try {
    mp::set_selected_model("m");
    FAIL() << "no error";
  } catch (const platform::InvalidValueError& error) {
    EXPECT_NE(std::string(error.what()).find("invalid JSON"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("settings.json"), std::string::npos) << error.what();
  }
}

TEST_F(ModelPrefsTest, AChangeWaitsForARewriteToSettle) {
  mp::detail::read_retry_policy().delay = std::chrono::milliseconds(0);
  write_settings(R"({"apply_mode": "app)");
  mp::detail::read_retry_policy().before_retry = [&](int failed_attempt) {
    if (failed_attempt == 2) write_settings(R"({"apply_mode": "append", "selected_model": "m"})");
  };
  mp::set_high_cost_confirmed_model("m");
  EXPECT_EQ(settings_on_disk(), platform::parse_json(R"({"apply_mode": "append", "selected_model": "m",
                                    "high_cost_confirmed_model": "m", "schema_version": 1})"));
}

TEST_F(ModelPrefsTest, AChangeOverAnUnreadableOrBlankFile) {
  mp::detail::read_retry_policy().delay = std::chrono::milliseconds(0);
  // Something that cannot be read as a file sits at the settings path.
  fs::create_directories(settings_path() / "inner");
  EXPECT_EQ(mp::load_settings(), Json::object());
  EXPECT_THROW(mp::set_selected_model("m"), platform::FileSystemError);
  EXPECT_TRUE(fs::is_directory(settings_path() / "inner"));
  fs::remove_all(settings_path());

  // A file with nothing in it has nothing to keep.
  write_settings("\xEF\xBB\xBF \n");
  mp::set_selected_model("m");
  EXPECT_EQ(settings_on_disk(), platform::parse_json(R"({"selected_model": "m", "schema_version": 1})"));
}

TEST_F(ModelPrefsTest, AFailedReplacementKeepsTheTarget) {
  write_settings(R"({"apply_mode": "append"})");
  // The temporary file's place is taken by a folder that cannot be replaced.
  fs::path blocker = settings_path();
  blocker += "." + std::to_string(platform::process_id()) + ".tmp";
  fs::create_directories(blocker / "x");
  EXPECT_THROW(mp::set_selected_model("m"), platform::FileSystemError);
  EXPECT_EQ(zt_test::slurp(settings_path()), R"({"apply_mode": "append"})");
}

// The lock orders our own writers; one that cannot be had (here its file cannot be opened, as
// another account's lock file or a file system without locks refuses it) never stops a save.
TEST_F(ModelPrefsTest, ALockThatCannotBeHadNeverStopsASave) {
  write_settings(R"({"apply_mode": "append"})");
  fs::create_directories(dir_ / "conf" / "data" / "settings.json.lock");
  mp::set_selected_model("m");
  mp::set_high_cost_confirmed_model("m");
  EXPECT_EQ(settings_on_disk(), platform::parse_json(R"({"apply_mode": "append", "selected_model": "m",
                                                         "schema_version": 1, "high_cost_confirmed_model": "m"})"));
  mp::save_settings(Json{{"target_lang", "en"}});
  EXPECT_EQ(settings_on_disk(), platform::parse_json(R"({"target_lang": "en", "schema_version": 1})"));
}

TEST_F(ModelPrefsTest, CachedModelLookup) {
  struct Case {
    const char* snapshot;
    const char* model;
    const char* found;  // nullptr: no item
  };
  const Case cases[] = {
      {R"({"models": [{"model": "a", "quota_multiplier": "12"}, {"model": "b"}]})", " b ",
       R"({"model": "b"})"},
      // The stored alias has blanks around it: found and returned as stored, with extra keys.
      {R"({"models": [{"model": "  deep-x ", "display_name": "Deep X", "extra": [1]}]})", "deep-x",
       R"({"model": "  deep-x ", "display_name": "Deep X", "extra": [1]})"},
      // A blank model takes the default model, then the first entry marked default.
      {R"({"default_model": " b ", "models": [{"model": "a", "is_default": true}, {"model": "b"}]})",
       "", R"({"model": "b"})"},
      {R"({"default_model": "", "models": [{"model": "a"}, {"model": "b", "is_default": "false"}]})",
       "  ", R"({"model": "b", "is_default": "false"})"},
      {R"({"models": [{"model": "a", "is_default": 0}, {"model": "b", "is_default": 1}]})", "",
       R"({"model": "b", "is_default": 1})"},
      // The first marked entry decides even when its alias is empty.
      {R"({"default_model": "", "models": [{"model": "", "is_default": true}, {"model": "b", "is_default": true}]})",
       "", nullptr},
      {R"({"models": [{"model": "a"}]})", "", nullptr},
      // Entries that are not objects are skipped; numbers match by their digits.
      {R"({"models": ["b", ["b"], {"model": 7}]})", "7", R"({"model": 7})"},
      {R"({"models": [{"model": "a"}]})", "b", nullptr},
      {R"({"models": {"a": {"model": "a"}}})", "a", nullptr},
      {R"({"models": null})", "a", nullptr},
      {R"([{"model": "a"}])", "a", nullptr},
      {R"({"models": [{"model": "a"})", "a", nullptr},
      {"\xEF\xBB\xBF{\"models\": [{\"model\": \"a\"}]}", "a", R"({"model": "a"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.snapshot) + " / '" + c.model + "'");
    write_snapshot(c.snapshot);
    const auto item = mp::get_cached_translator_model(c.model);
    if (c.found == nullptr) {
      EXPECT_EQ(item, std::nullopt);
    } else {
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(platform::dump_one_line(*item), platform::dump_one_line(platform::parse_json(c.found)));
    }
  }
}

TEST_F(ModelPrefsTest, CachedModelLookupReportsBadBytes) {
  write_snapshot("{\"models\": [{\"model\": \"\xFF\"}]}");
  EXPECT_THROW(mp::get_cached_translator_model("a"), platform::DecodeError);
}

#ifdef _WIN32
// Without a configuration-data setting the settings file and the model snapshot lie under
// %APPDATA%, in the application's folder; the file is written in text mode (CR LF) and a file
// the panel wrote the same way reads back.
TEST_F(ModelPrefsTest, WindowsSettingsFileUnderAppDataWithCrLfLines) {
  zt_test::TempDir appdata("ztv-roaming");
  const fs::path roaming = appdata / platform::path_from_utf8("数据");
  zt_test::ScopedEnv env{{"ZT_CONFIG_DATA_ROOT", std::nullopt},
                         {"ZT_APP_NAME", std::nullopt},
                         {"APPDATA", platform::path_text(roaming)}};
  const fs::path folder = roaming / "Zantaro" / "config";
  EXPECT_EQ(platform::path_text(mp::get_settings_path()),
            platform::path_text(folder / "settings.json"));

  mp::set_selected_model(" deep-x ");
  EXPECT_EQ(zt_test::slurp(folder / "settings.json"),
            "{\r\n  \"selected_model\": \"deep-x\",\r\n  \"schema_version\": 1\r\n}\r\n");

  platform::write_file(folder / "settings.json",
                       "\xEF\xBB\xBF{\r\n  \"output_mode\": \"bilingual\",\r\n"
                       "  \"selected_model\": \"m\"\r\n}\r\n");
  EXPECT_EQ(mp::get_selected_model(), "m");
  mp::set_high_cost_confirmed_model("m");
  EXPECT_EQ(zt_test::slurp(folder / "settings.json"),
            "{\r\n  \"output_mode\": \"bilingual\",\r\n  \"selected_model\": \"m\",\r\n"
            "  \"high_cost_confirmed_model\": \"m\",\r\n  \"schema_version\": 1\r\n}\r\n");

  platform::write_file(folder / "model-info.json",
                       "{\r\n\"models\": [{\"model\": \"m\"}]\r\n}\r\n");
  EXPECT_EQ(mp::get_cached_translator_model("m"), std::optional<Json>(Json{{"model", "m"}}));
}
#endif

// A run remembering its confirmation and a panel command saving the selection, at the same
// time and many times over: each change is made on the file as the other left it, so neither
// key, nor the panel's option, is ever lost. (Each thread has its own lock handle, which
// excludes another thread as it excludes another process.)
TEST_F(ModelPrefsTest, ConcurrentChangesOfDifferentKeysLoseNothing) {
  write_settings(R"({"apply_mode": "append", "selected_model": "sel"})");
  const int kSaves = 150;
  int lost[2] = {0, 0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; i <= kSaves; ++i) {
        const std::string value = "m-" + std::to_string(i);
        if (w == 0) {
          mp::set_high_cost_confirmed_model(value);
        } else {
          mp::set_selected_model("sel");  // the same selection: the confirmation stays
        }
        const Json saved = mp::load_settings();
        const bool kept = saved.value("apply_mode", "") == "append" &&
                          saved.value("selected_model", "") == "sel" &&
                          (w == 1 || saved.value("high_cost_confirmed_model", "") == value);
        if (!kept) ++lost[w];
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(lost[0], 0) << "confirmations lost";
  EXPECT_EQ(lost[1], 0) << "selections lost";
  const Json saved = settings_on_disk();
  EXPECT_EQ(saved["high_cost_confirmed_model"], "m-" + std::to_string(kSaves));
  EXPECT_EQ(saved["apply_mode"], "append");
}

}  // namespace
