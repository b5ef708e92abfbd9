/*
 * Refreshes the language list from a loopback HTTP server into a temporary directory, then
 * compares the returned snapshot with the bytes on disk. A test registers the server's reply
 * first, calls the refresh, and reads the file last. A failed refresh both throws and records its
 * message in the snapshot, so the failure tests look at the exception and the file. The exception
 * to this is a previous snapshot that cannot be decoded, which is left as it was.
 */
#include "ztr_vellum/language_catalog_cmds.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/json_keys.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "ztr_vellum/translator_gateway.hpp"

namespace {

namespace fs = std::filesystem;
namespace lc = ztr_vellum::language_catalog_cmds;
namespace tg = ztr_vellum::translator_gateway;
namespace platform = ztr_vellum::platform;
using platform::Json;

Json parse(const std::string& text) { return platform::parse_json(text); }

using zt_test::keys_of;

class LanguageCatalogTest : public ::testing::Test {
 protected:
  // ZT_CONFIG_DATA_ROOT decides the default place of the snapshot, so it has to agree with
  // snapshot_path(); the first test compares the two.
  LanguageCatalogTest()
      : env_{{"ZT_API_BASE_URL", fake_.base_url()},
             {"ZT_TRANSLATOR_API_URL", std::nullopt},
             {"ZT_TRANSLATOR_API_TIMEOUT", "10"},
             {"ZT_CONFIG_DATA_ROOT", (dir_ / "conf").string()},
             {"ZT_CONFIG_DIR", dir_.path().string()}} {}

  // `data` is pasted unescaped into the reply, so it must be JSON text itself: `{}` gives
  // {"errcode": 0, "data": {}}. A second call in one test is there to change what the next refresh
  // receives.
  void serve_languages(const std::string& data) {
    zt_test::CannedReply canned;
    canned.body = R"({"errcode": 0, "data": )" + data + "}";
    fake_.on("GET", "/translator/languages", canned);
  }
  fs::path snapshot_path() const { return dir_ / "conf" / "language-info.json"; }
  Json snapshot_on_disk() const { return parse(zt_test::slurp(snapshot_path())); }

  // The order of these members matters: they are built as declared, and the initializer of env_
  // reads the server's URL and the directory's path. Moved above them, env_ would read objects not
  // yet constructed. It is also destroyed before them.
  zt_test::FakeHttpServer fake_;
  zt_test::TempDir dir_{"langs"};
  zt_test::ScopedEnv env_;
};

// Five entries of which three survive: " zh " is trimmed, while the blank code and the bare string
// "x" are dropped. A missing flag counts as true, but an explicit null counts as false, which is
// why "en" loses supports_target.
const char* const kLanguages = R"({"languages": [
    {"code": " zh ", "display_name": "中文"},
    {"code": "ar", "display_name": "", "direction": "rtl", "supports_source": false},
    {"code": "en", "direction": "", "supports_target": null},
    {"code": "  "}, "x"]})";

TEST_F(LanguageCatalogTest, ASuccessfulRefreshWritesTheSnapshotAtTheDefaultPlace) {
  EXPECT_EQ(lc::default_language_info_path(), snapshot_path());
  serve_languages(kLanguages);
  // An empty path selects the default place; the last check reads the file there.
  const Json snapshot = lc::refresh_language_catalog("");
  // The comparison covers the order of the keys, not just their presence.
  EXPECT_EQ(keys_of(snapshot), (std::vector<std::string>{"schema_version", "updated_at", "languages", "error"}));
  EXPECT_EQ(snapshot["schema_version"], 1);
  // regex_match must match the whole string, so a fraction of a second or a zone suffix would fail
  // here.
  EXPECT_TRUE(std::regex_match(snapshot["updated_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_EQ(snapshot["error"], "");
  // An empty display name falls back to the code, an empty direction to "ltr".
  EXPECT_EQ(platform::dump_one_line(snapshot["languages"]), platform::dump_one_line(parse(R"([
      {"code": "zh", "display_name": "中文", "direction": "ltr", "supports_source": true, "supports_target": true},
      {"code": "ar", "display_name": "ar", "direction": "rtl", "supports_source": false, "supports_target": true},
      {"code": "en", "display_name": "en", "direction": "ltr", "supports_source": true, "supports_target": false}])")));
  // The file holds the returned snapshot, indented and ended by one newline, with the platform's
  // line ends.
  EXPECT_EQ(zt_test::slurp(snapshot_path()),
            platform::to_platform_text(platform::dump_indented(snapshot) + "\n"));
}

// Calls the conversion directly, without a server, to show that the fallbacks for an empty name
// and direction are applied to the records themselves.
TEST_F(LanguageCatalogTest, LanguageItemsFromRecords) {
  tg::TranslatorLanguagesResult result;
  // The flags are left out here, so the expected true values come from the record's defaults.
  result.languages.push_back({.code = "fr", .display_name = "", .direction = ""});
  result.languages.push_back({.code = "he", .display_name = "עברית", .direction = "rtl",
                              .supports_source = false, .supports_target = false});
  EXPECT_EQ(platform::dump_one_line(lc::detail::_language_items(result)),
            platform::dump_one_line(parse(R"([
      {"code": "fr", "display_name": "fr", "direction": "ltr", "supports_source": true, "supports_target": true},
      {"code": "he", "display_name": "עברית", "direction": "rtl", "supports_source": false, "supports_target": false}])")));
}

TEST_F(LanguageCatalogTest, AFailedRefreshKeepsTheListAndReportsTheFailure) {
  serve_languages(kLanguages);
  const Json good = lc::refresh_language_catalog();
  Json previous = snapshot_on_disk();
  // Stamps count whole seconds, so two refreshes in quick succession could carry the same one. The
  // planted old stamp makes the last check prove that the failure wrote a new stamp.
  previous["updated_at"] = "2000-01-01T00:00:00";
  dir_.write("conf/language-info.json", platform::dump_indented(previous) + "\n");

  // The only entry has an empty code and is dropped. A list left with nothing is an error, so it
  // does not overwrite the good one.
  serve_languages(R"({"languages": [{"code": ""}]})");
  try {
    lc::refresh_language_catalog();
    FAIL() << "no error";
  } catch (const tg::TranslatorApiServerError& error) {
    EXPECT_STREQ(error.what(), "翻译服务器返回的语言列表为空。");
  }
  const Json after = snapshot_on_disk();
  EXPECT_EQ(keys_of(after), (std::vector<std::string>{"schema_version", "updated_at", "languages", "error"}));
  EXPECT_EQ(after["languages"], good["languages"]);
  EXPECT_EQ(after["error"], "翻译服务器返回的语言列表为空。");
  EXPECT_NE(after["updated_at"], "2000-01-01T00:00:00");
}

TEST_F(LanguageCatalogTest, AnUnreachableServiceIsRecordedAtTheGivenPath) {
  env_.set("ZT_API_BASE_URL", "http://127.0.0.1:" + std::to_string(zt_test::unused_local_port()));
  // Nothing in the test creates the "panel" folder, so the refresh has to create it.
  const fs::path given = dir_ / "panel" / "langs.json";
  try {
    lc::refresh_language_catalog(given);
    FAIL() << "no error";
  } catch (const tg::TranslatorApiServerError& error) {
    const Json after = parse(zt_test::slurp(given));
    // With no earlier snapshot there is no list to keep, and the "languages" key is left out
    // instead of being written as an empty list.
    EXPECT_EQ(keys_of(after), (std::vector<std::string>{"schema_version", "updated_at", "error"}));
    EXPECT_EQ(after["error"], error.what());
    // rfind with position 0 tests for a prefix; the text after it is not compared.
    EXPECT_EQ(std::string(error.what()).rfind("翻译服务器连接失败: ", 0), 0u) << error.what();
  }
  // A given path replaces the default place; the failure is not recorded in both.
  EXPECT_FALSE(fs::exists(snapshot_path()));
}

TEST_F(LanguageCatalogTest, TheSettingsFileIsNeverTouched) {
  // The byte FF cannot occur in UTF-8, so a refresh that decoded and rewrote the settings could
  // hardly keep these bytes. They are compared after one success and one failure.
  const std::string settings = "{\"selected_model\": \"\xFF\"}";
  dir_.write("conf/settings.json", settings);
  serve_languages(kLanguages);
  EXPECT_NO_THROW(lc::refresh_language_catalog());
  serve_languages(R"({})");
  EXPECT_THROW(lc::refresh_language_catalog(), tg::TranslatorApiServerError);
  EXPECT_EQ(zt_test::slurp(dir_ / "conf" / "settings.json"), settings);
}

TEST_F(LanguageCatalogTest, BadBytesInThePreviousSnapshotReplaceTheServiceFailure) {
  serve_languages(R"({})");
  // F5 cannot begin a UTF-8 sequence. The service's reply fails as well, having no languages, yet
  // the caller gets the DecodeError, so code that handles a failed refresh must expect both types.
  const std::string bad = "{\"languages\": \"\xF5\x80\x80\x80\"}";
  dir_.write("conf/language-info.json", bad);
  EXPECT_THROW(lc::refresh_language_catalog(), platform::DecodeError);
  // The failure is not recorded in this case: the file keeps its old bytes.
  EXPECT_EQ(zt_test::slurp(snapshot_path()), bad);
  EXPECT_THROW(lc::detail::_read_catalog(snapshot_path()), platform::DecodeError);
}

TEST_F(LanguageCatalogTest, ReadCatalogTreatsUnusableContentAsAbsent) {
  EXPECT_EQ(lc::detail::_read_catalog(snapshot_path()), std::nullopt);
  // An empty file, an array, a truncated object and null all give nullopt without throwing, unlike
  // undecodable bytes.
  for (const char* bytes : {"", "[]", "{", "null"}) {
    SCOPED_TRACE(bytes);
    dir_.write("conf/language-info.json", bytes);
    EXPECT_EQ(lc::detail::_read_catalog(snapshot_path()), std::nullopt);
  }
  // A leading UTF-8 byte order mark is skipped, and an object with an empty list is still a usable
  // catalogue.
  dir_.write("conf/language-info.json", "\xEF\xBB\xBF{\"languages\": []}");
  EXPECT_EQ(lc::detail::_read_catalog(snapshot_path()), parse(R"({"languages": []})"));
}

#ifdef _WIN32
// Without a configuration-data setting the snapshot lies under %APPDATA%, in the application's
// folder, every line ended by CR LF.
TEST_F(LanguageCatalogTest, WindowsSnapshotUnderAppDataWithCrLfLines) {
  zt_test::TempDir appdata("ztv-roaming");
  // The fixture sets this variable, and it would win over APPDATA. The application name is unset
  // too, so that the folder takes its default name.
  env_.unset("ZT_CONFIG_DATA_ROOT");
  env_.unset("ZT_APP_NAME");
  env_.set("APPDATA", platform::path_text(appdata / platform::path_from_utf8("数据")));
  const fs::path file =
      appdata / platform::path_from_utf8("数据") / "Zantaro" / "config" / "language-info.json";
  EXPECT_EQ(platform::path_text(lc::default_language_info_path()), platform::path_text(file));

  serve_languages(R"({"languages": [{"code": "zh", "display_name": "中文"}]})");
  const Json snapshot = lc::refresh_language_catalog();
  // The time is the one part that varies, so it is taken from the result and the rest of the file
  // is compared literally.
  const std::string stamp = snapshot["updated_at"].get<std::string>();
  EXPECT_EQ(zt_test::slurp(file),
            "{\r\n  \"schema_version\": 1,\r\n  \"updated_at\": \"" + stamp +
                "\",\r\n  \"languages\": [\r\n    {\r\n      \"code\": \"zh\",\r\n"
                "      \"display_name\": \"中文\",\r\n      \"direction\": \"ltr\",\r\n"
                "      \"supports_source\": true,\r\n      \"supports_target\": true\r\n"
                "    }\r\n  ],\r\n  \"error\": \"\"\r\n}\r\n");
}
#endif

}  // namespace
