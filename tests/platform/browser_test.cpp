#include "platform/browser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ztr_vellum::platform::open_browser;

#ifdef _WIN32
constexpr const char* kProgramSuffix = ".exe";
constexpr const char* kAlternatives = ";";
#else
constexpr const char* kProgramSuffix = "";
constexpr const char* kAlternatives = ":";
#endif

// A copy of the stand-in browser (it records its arguments and its standard input) at `to`.
fs::path install_recorder(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(ZT_BROWSER_RECORDER_FILE, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    records_ = dir_ / "records";
    fs::create_directories(records_);
    script_ = install_recorder(dir_ / (std::string("bin/fake browser") + kProgramSuffix));
    env_.set("ZT_BROWSER_RECORD_DIR", records_.string());
  }

  // The records of finished runs, waiting (up to 20 s) until `count` of them are there.
  std::vector<std::string> records(std::size_t count) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      out.clear();
      for (const auto& entry : fs::directory_iterator(records_)) {
        if (entry.path().extension() == ".done") out.push_back(zt_test::slurp(entry.path()));
      }
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }

  zt_test::TempDir dir_{"ztv-browser"};
  zt_test::ScopedEnv env_;
  fs::path records_;
  fs::path script_;
};

TEST_F(BrowserTest, AddressReachesTheProgramAsOneUntouchedArgument) {
  const std::string marker = (dir_ / "pwned").string();
  const std::string url = "https://example.test/a b?x=1&y=$(touch " + marker + ");`touch " +
                          marker + "`|'q'\"*";
  env_.set("BROWSER", script_.string());  // a path with a blank in it
  ASSERT_TRUE(open_browser(url));
  const auto runs = records(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], url + "\x1f" + "stdin=");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(BrowserTest, PercentSFormAndAlternatives) {
  // With "%s" the entry is split at blanks; only the first ':'-separated entry is used.
  const fs::path plain = install_recorder(dir_ / (std::string("bin/fakebrowser") + kProgramSuffix));
  env_.set("BROWSER", plain.string() + " --new-tab x%sy" + kAlternatives + "/nonexistent/other");
  ASSERT_TRUE(open_browser("HTTP://127.0.0.1:8080/"));
  const auto runs = records(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], "--new-tab\x1fxHTTP://127.0.0.1:8080/y\x1fstdin=");
}

TEST_F(BrowserTest, OnlyWebAddressesAreOpened) {
  env_.set("BROWSER", script_.string());
  for (const std::string url :
       {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.test/", "", "http:/x",
        " https://example.test/", "-h https://example.test/", "https:"}) {
    EXPECT_FALSE(open_browser(url)) << url;
  }
  EXPECT_FALSE(open_browser(std::string("https://a.test/\0-x", 17)));
  // The refused calls started nothing: the one accepted call is the only run.
  ASSERT_TRUE(open_browser("https://example.test/ok"));
  const auto runs = records(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], "https://example.test/ok\x1fstdin=");
}

#ifdef _WIN32
TEST_F(BrowserTest, ABareProgramNameIsLookedUpOnPathNotInTheCurrentDirectory) {
  install_recorder(dir_ / "path" / "zt-browser.exe");
  install_recorder(dir_ / "cwd" / "zt-other.exe");
  const fs::path before = fs::current_path();
  fs::current_path(dir_ / "cwd");
  env_.set("PATH", (dir_ / "path").string());
  env_.set("BROWSER", "zt-other");
  EXPECT_FALSE(open_browser("https://example.test/"));
  env_.set("BROWSER", "zt-browser");
  const bool opened = open_browser("https://example.test/path");
  fs::current_path(before);
  ASSERT_TRUE(opened);
  const auto runs = records(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], "https://example.test/path\x1fstdin=");
}
#else
TEST_F(BrowserTest, WithoutBrowserSettingTheDesktopOpenerIsUsed) {
  env_.unset("BROWSER");
  install_recorder(dir_ / "path" / "xdg-open");
  env_.set("PATH", (dir_ / "path").string() + ":/usr/bin:/bin");
  ASSERT_TRUE(open_browser("http://localhost:1234/"));
  const auto runs = records(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], "http://localhost:1234/\x1fstdin=");
}
#endif

TEST_F(BrowserTest, MissingProgramIsReportedAsFailure) {
  env_.set("BROWSER", (dir_ / "no-such-browser").string());
  EXPECT_FALSE(open_browser("https://example.test/"));
}

}  // namespace
