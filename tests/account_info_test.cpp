/*
 * Exercises writing and refreshing the account-info snapshot, a JSON file holding sign-in state,
 * uid and remaining characters. The fixture sends the code under test to a temporary directory and
 * a loopback HTTP server through environment variables, so a test first stores a token file and
 * registers a balance reply, then calls a stage write or a refresh. Most checks compare the
 * returned record with what was read back from disk, which ties both results together. Failures
 * fall into two groups: those recorded in the snapshot's error field, and those thrown to the
 * caller with the previous file left as it was.
 */
#include "ztr_vellum/account_info.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/token_file.hpp"

namespace ai = ztr_vellum::account_info;
namespace platform = ztr_vellum::platform;
namespace fs = std::filesystem;
using platform::Json;
using zt_test::CannedReply;

namespace {

constexpr const char* kStoredToken = "secret-sign-in";
constexpr const char* kBalancePath = "/consumption/accounts/translator_chars/balance";

class AccountInfoTest : public ::testing::Test {
 protected:
  // The second group of variables is cleared because a value inherited from the machine could
  // change a result; ZT_TRANSLATOR_QUOTA_ENABLE, for one, can stop the balance request altogether.
  void SetUp() override {
    env_.set("ZT_CONFIG_DIR", (dir_ / "settings").string());
    env_.set("ZT_API_BASE_URL", server_.base_url());
    env_.set("ZT_AUTH_ROOT", (dir_ / "auth").string());
    env_.set("ZT_CONFIG_DATA_ROOT", (dir_ / "config" / "data").string());
    for (const char* name : {"ZT_TRANSLATOR_API_URL", "ZT_CLIENT_V5_PUBLIC_KEY", "ZT_API_KEY",
                             "ZT_APP_API_KEY", "ZT_TRANSLATOR_QUOTA_TIMEOUT",
                             "ZT_TRANSLATOR_QUOTA_ENABLE", "ZT_APP_NAME"}) {
      env_.unset(name);
    }
  }
  // uid_json is raw JSON text, so a text uid has to bring its own quotes: "u1" with quotes is a
  // string, while 42 or null stands bare.
  void store_token(const std::string& uid_json) {
    zt_test::write_token_file(dir_ / "auth", kStoredToken, uid_json);
  }
  // Tests call this repeatedly for the same path and count on the latest reply being the one
  // served.
  void balance_reply(int status, const std::string& body) {
    server_.on("GET", kBalancePath, CannedReply{.status = status, .body = body});
  }
  fs::path default_file() const { return dir_ / "config" / "data" / "account-info.json"; }
  // Reads the file afresh at each call, so comparing it with a returned record shows that disk and
  // return value agree.
  Json written() const { return platform::parse_json(zt_test::slurp(default_file())); }

  zt_test::TempDir dir_;
  zt_test::FakeHttpServer server_;
  zt_test::ScopedEnv env_;
};

// The record without its time stamp, in its key order.
std::string without_time(Json record) {
  // Checked before the erase, since afterwards a record that lacked the stamp would look just like
  // one that had it. The record is taken by value, so the caller's copy keeps its stamp.
  EXPECT_TRUE(record.contains("updated_at"));
  record.erase("updated_at");
  return record.dump();
}

}  // namespace

TEST_F(AccountInfoTest, DefaultPathFollowsConfigDataRoot) {
  EXPECT_EQ(ai::default_account_info_path(), default_file());
  // Changing the variable between two calls shows that the path is worked out per call and not
  // remembered from the first.
  env_.set("ZT_CONFIG_DATA_ROOT", (dir_ / "other").string());
  EXPECT_EQ(ai::default_account_info_path(), dir_ / "other" / "account-info.json");
}

TEST_F(AccountInfoTest, StageWriteReplacesTheWholeSnapshot) {
  // Fills the five settable fields with values that differ from the defaults. If the next write
  // merged instead of replacing, "u1", 500 or "e" would survive in its record.
  ai::write_account_info_stage(std::nullopt, {.logged_in = true,
                                              .uid = "u1",
                                              .status = "quota_loading",
                                              .available_chars = 500,
                                              .error = "e"});
  Json record = ai::write_account_info_stage(std::nullopt, {.status = "login_confirming"});
  EXPECT_EQ(without_time(record),
            R"({"schema_version":1,"logged_in":false,"uid":"","available_chars":null,"status":"login_confirming","error":""})");
  EXPECT_EQ(written(), record);

  std::string text = zt_test::slurp(default_file());
  // Spells the file out byte for byte: two-space indent, fixed key order and a final newline. The
  // stamp is borrowed from the returned record because it depends on the clock.
  std::string expected = "{\n  \"schema_version\": 1,\n  \"updated_at\": \"" +
                         record["updated_at"].get<std::string>() +
                         "\",\n  \"logged_in\": false,\n  \"uid\": \"\",\n"
                         "  \"available_chars\": null,\n  \"status\": \"login_confirming\",\n"
                         "  \"error\": \"\"\n}\n";
  EXPECT_EQ(text, platform::to_platform_text(expected));
  // The write must leave no ".tmp" sibling once the snapshot is in place.
  EXPECT_FALSE(fs::exists(dir_ / "config" / "data" / "account-info.json.tmp"));

  // YYYY-MM-DDTHH:MM:SS
  std::string stamp = record["updated_at"];
  // An assertion that stops the test, because the index below needs the length. The date takes 10
  // characters, so 'T' sits at index 10, and 8 more for the time give 19.
  ASSERT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp[10], 'T');
}

TEST_F(AccountInfoTest, StageAvailableCharsTakesIntegersAndTruncates) {
  fs::path path = dir_ / "a" / "snap.json";
  // Truncation goes toward zero: 12.7 gives 12 and -3.9 gives -3, where rounding down would give
  // -4.
  EXPECT_EQ(ai::write_account_info_stage(path, {.available_chars = 12.7})["available_chars"], 12);
  EXPECT_EQ(ai::write_account_info_stage(path, {.available_chars = -3.9})["available_chars"], -3);
  EXPECT_EQ(ai::write_account_info_stage(path, {.available_chars = 9})["available_chars"], 9);
  // An integer beyond 64 bits is an integer too, kept as it is.
  const Json wide = platform::parse_json("123456789012345678901234567890");
  EXPECT_EQ(ai::write_account_info_stage(path, {.available_chars = wide})["available_chars"], wide);
  // Holds the snapshot with the wide integer. Both rejected values below must leave it unchanged,
  // so the type check has to come before the file is touched. A bool is refused although C++ would
  // convert it to 1.
  Json before = platform::parse_json(zt_test::slurp(path));
  EXPECT_THROW(ai::write_account_info_stage(path, {.available_chars = "5"}), platform::TypeError);
  EXPECT_THROW(ai::write_account_info_stage(path, {.available_chars = true}), platform::TypeError);
  EXPECT_EQ(platform::parse_json(zt_test::slurp(path)), before);
  // Non-ASCII text is written as it is.
  ai::write_account_info_stage(path, {.error = "额度不足"});
  EXPECT_NE(zt_test::slurp(path).find("\"error\": \"额度不足\""), std::string::npos);
}

TEST_F(AccountInfoTest, TildePathIsUnderHome) {
  // Both variables are set so that the test holds whichever of them the platform uses for the home
  // directory.
  env_.set("HOME", (dir_ / "home").string());
  env_.set("USERPROFILE", (dir_ / "home").string());
  ai::write_account_info_stage(fs::path("~/acct/account-info.json"), {.uid = "x"});
  fs::path file = dir_ / "home" / "acct" / "account-info.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(platform::parse_json(zt_test::slurp(file))["uid"], "x");
  EXPECT_FALSE(fs::exists(dir_ / "home" / "acct" / "account-info.json.tmp"));
}

TEST_F(AccountInfoTest, EmptyPathMeansTheDefault) {
  // Even without a token a refresh writes a snapshot, so the file's existence is enough to show
  // where an empty path leads.
  ai::refresh_account_info(fs::path());
  EXPECT_TRUE(fs::exists(default_file()));
}

TEST_F(AccountInfoTest, WriteFailureReachesCallerAndKeepsNothingTorn) {
  // A regular file stands where the parent directory would have to be, so the directory cannot be
  // created and the write must throw.
  dir_.write("blocker", "a file");
  EXPECT_THROW(ai::write_account_info_stage(dir_ / "blocker" / "account-info.json"),
               platform::FileSystemError);
  // A record that is not an object is refused before a file appears at the target.
  EXPECT_THROW(ai::detail::_write_info(dir_ / "x.json", Json::array()), platform::TypeError);
  EXPECT_FALSE(fs::exists(dir_ / "x.json"));
}

TEST_F(AccountInfoTest, RefreshWithoutTokenRequestsNothing) {
  Json record = ai::refresh_account_info();
  EXPECT_EQ(without_time(record),
            R"({"schema_version":1,"logged_in":false,"uid":"","available_chars":null,"status":"","error":"未登录"})");
  EXPECT_EQ(written(), record);
  // A malformed entry reads the same.
  dir_.write("auth/localStorage.json", R"({"__IfcmmfsWwgwe__": {"tokenid": "x", "token": ""}})");
  EXPECT_EQ(ai::refresh_account_info()["error"], "未登录");
  // The count covers both refreshes above: without a usable token the balance server is not
  // contacted.
  EXPECT_EQ(server_.request_count(), 0u);
}

// The token's uid wins when it has a value, otherwise the uid from the balance reply is used,
// otherwise "". A number becomes text (42 gives "42"), while "", null, false and 0 count as no
// uid, so null with 0 ends as "" and not "0".
TEST_F(AccountInfoTest, RefreshUidRules) {
  struct Case {
    std::string token_uid;
    std::string balance_uid;
    std::string expected;
  } cases[] = {
      {"42", R"("u7")", "42"},
      {R"("")", R"("u7")", "u7"},
      {"null", "0", ""},
      {"false", "null", ""},
      {R"("a1")", R"("u7")", "a1"},
  };
  for (const auto& c : cases) {
    store_token(c.token_uid);
    balance_reply(200, R"({"errcode": 0, "data": {"available_amount": 321, "details": {"uid": )" +
                           c.balance_uid + "}}}");
    Json record = ai::refresh_account_info();
    SCOPED_TRACE(c.token_uid);
    EXPECT_EQ(record["uid"], c.expected);
    EXPECT_EQ(record["logged_in"], true);
    EXPECT_EQ(record["available_chars"], 321);
    EXPECT_EQ(record["error"], "");
    EXPECT_EQ(written(), record);
  }
  // The snapshot never holds the token.
  EXPECT_EQ(zt_test::slurp(default_file()).find(kStoredToken), std::string::npos);
}

// With the quota query switched off, the sign-in state and uid come from the token file alone, and
// the unknown balance is null without an error text.
TEST_F(AccountInfoTest, RefreshWithQuotaOff) {
  store_token(R"("u1")");
  env_.set("ZT_TRANSLATOR_QUOTA_ENABLE", "off");
  Json record = ai::refresh_account_info();
  EXPECT_EQ(without_time(record),
            R"({"schema_version":1,"logged_in":true,"uid":"u1","available_chars":null,"status":"","error":""})");
  EXPECT_EQ(server_.request_count(), 0u);
}

// Two error codes and the statuses 401 and 403 mean that the sign-in has expired and clear
// logged_in. Other failures keep it true and report their own message. In both groups the uid from
// the token stays and the balance is null.
TEST_F(AccountInfoTest, RefreshBalanceFailures) {
  store_token(R"("u1")");
  struct Case {
    int status;
    std::string body;
    bool logged_in;
    std::string error;
  } cases[] = {
      {200, R"({"errcode": 200101})", false, "登录已失效，请重新登录"},
      {200, R"({"errcode": 200106, "errmsg": "x"})", false, "登录已失效，请重新登录"},
      {401, "", false, "登录已失效，请重新登录"},
      {403, R"({"detail": "no"})", false, "登录已失效，请重新登录"},
      {500, "down", true, "消费服务器 HTTP 错误: 500; down"},
      {200, R"({"errcode": 1, "errmsg": "busy"})", true, "busy"},
      {200, "[]", true, "消费服务器返回根节点不是对象。"},
  };
  for (const auto& c : cases) {
    balance_reply(c.status, c.body);
    Json record = ai::refresh_account_info();
    SCOPED_TRACE(c.body);
    EXPECT_EQ(record["logged_in"], c.logged_in);
    EXPECT_EQ(record["uid"], "u1");
    EXPECT_EQ(record["available_chars"], nullptr);
    EXPECT_EQ(record["error"], c.error);
    EXPECT_EQ(written(), record);
  }

  // Nobody listens on this port, so the connection itself fails. The end of the message depends on
  // the system, hence the comparison of the prefix alone.
  env_.set("ZT_API_BASE_URL", "http://127.0.0.1:" + std::to_string(zt_test::unused_local_port()));
  Json record = ai::refresh_account_info();
  EXPECT_EQ(record["logged_in"], true);
  EXPECT_EQ(record["available_chars"], nullptr);
  EXPECT_EQ(record["error"].get<std::string>().rfind("消费服务器连接失败: ", 0), 0u);
}

TEST_F(AccountInfoTest, OtherFailuresLeaveThePreviousSnapshot) {
  Json before = ai::write_account_info_stage(std::nullopt, {.status = "quota_loading"});
  std::string text = zt_test::slurp(default_file());
  store_token(R"("u1")");
  // An ordinary literal rather than a raw one, because \xff has to become a single byte. That byte
  // is not valid UTF-8, so decoding the reply fails.
  balance_reply(200, "{\"errcode\": 0, \"data\": {\"x\": \"\xff\"}}");
  EXPECT_THROW(ai::refresh_account_info(), platform::DecodeError);
  // The decoding error goes to the caller instead of into the error field, and the earlier
  // snapshot stays identical to the byte.
  EXPECT_EQ(zt_test::slurp(default_file()), text);
}

#ifdef _WIN32
// Without a configuration-data setting the snapshot lies under %APPDATA%, in the application's
// folder, and every line of it, the last one included, ends with CR LF.
TEST_F(AccountInfoTest, WindowsSnapshotUnderAppDataWithCrLfLines) {
  zt_test::TempDir appdata("ztv-roaming");
  env_.unset("ZT_CONFIG_DATA_ROOT");
  // The folder name is non-ASCII, so the lookup also has to carry such characters correctly from
  // the environment into the path.
  env_.set("APPDATA", platform::path_text(appdata / platform::path_from_utf8("数据")));
  const fs::path file =
      appdata / platform::path_from_utf8("数据") / "Zantaro" / "config" / "account-info.json";
  EXPECT_EQ(platform::path_text(ai::default_account_info_path()), platform::path_text(file));

  Json record = ai::write_account_info_stage(std::nullopt, {.logged_in = true,
                                                            .uid = "u1",
                                                            .status = "quota_loading",
                                                            .available_chars = 7,
                                                            .error = "第一行\n第二行"});
  // The line break inside the error text stays a JSON escape, a backslash and an n. The CR LF
  // conversion touches just the line ends of the file itself.
  EXPECT_EQ(zt_test::slurp(file),
            "{\r\n  \"schema_version\": 1,\r\n  \"updated_at\": \"" +
                record["updated_at"].get<std::string>() +
                "\",\r\n  \"logged_in\": true,\r\n  \"uid\": \"u1\",\r\n"
                "  \"available_chars\": 7,\r\n  \"status\": \"quota_loading\",\r\n"
                "  \"error\": \"第一行\\n第二行\"\r\n}\r\n");
  // += appends to the file name, where / would add another path component.
  EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp"));
}
#endif
