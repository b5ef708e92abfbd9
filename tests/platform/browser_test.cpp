#include "platform/browser.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/skips.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/threads.hpp"

namespace {

namespace fs = std::filesystem;
using ztr_vellum::platform::open_browser;
namespace detail = ztr_vellum::platform::detail;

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

  // The one record of opening `url` with $BROWSER set to `setting` ("" when nothing ran).
  std::string record_of(const std::string& setting, const std::string& url) {
    fs::remove_all(records_);
    fs::create_directories(records_);
    env_.set("BROWSER", setting);
    if (!open_browser(url)) return "";
    const auto runs = records(1);
    return runs.size() == 1 ? runs[0] : "";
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
  // With "%s" the entry is split at blanks; of the alternatives, the first that starts is used.
  const fs::path plain = install_recorder(dir_ / (std::string("bin/fakebrowser") + kProgramSuffix));
  const std::string url = "HTTP://127.0.0.1:8080/";
  const std::string sep = kAlternatives;
  const std::string missing = (dir_ / (std::string("bin/no-such-browser") + kProgramSuffix)).string();
  const std::string working = plain.string() + " --new-tab x%sy";
  const std::string record = "--new-tab\x1fxHTTP://127.0.0.1:8080/y\x1fstdin=";
  EXPECT_EQ(record_of(working + sep + "/nonexistent/other", url), record);
  // Entries that cannot be started (a missing path, a bare name found nowhere on PATH, empty
  // entries) are passed over until one starts.
  EXPECT_EQ(record_of(missing + sep + "zt-no-such-browser" + sep + sep + working, url), record);
  EXPECT_EQ(record_of(sep + missing + " %s" + sep + script_.string(), url), url + "\x1fstdin=");
  // Blanks around an entry are no part of it, with "%s" or without.
  EXPECT_EQ(record_of(missing + sep + " " + script_.string() + "\t", url), url + "\x1fstdin=");
#ifdef _WIN32
  // As a Windows user writes it: a bare name that is not there, then a quoted path with blanks.
  EXPECT_EQ(record_of("nosuch.exe;\"" + script_.string() + "\" %s", url), url + "\x1fstdin=");
  EXPECT_EQ(record_of("nosuch.exe; \"" + script_.string() + "\"", url), url + "\x1fstdin=");
  // A batch file that is not there starts nothing either (cmd.exe would start and fail).
  EXPECT_EQ(record_of((dir_ / "bin" / "no such.cmd").string() + ";" + script_.string(), url),
            url + "\x1fstdin=");
#else
  // A file that is there but may not be run.
  const fs::path plain_file = dir_ / "bin" / "not-a-program";
  ztr_vellum::platform::write_file(plain_file, "#!/bin/sh\n");
  EXPECT_EQ(record_of(plain_file.string() + sep + script_.string(), url), url + "\x1fstdin=");
#endif
  // When no entry starts, the opening failed (the system's opener is not tried instead).
  env_.set("BROWSER", missing + sep + "zt-no-such-browser %s");
  EXPECT_FALSE(open_browser(url));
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

// A program path with blanks, in quotes as a Windows user writes it, with arguments around the
// address.
TEST_F(BrowserTest, QuotedProgramPathWithBlanksAndArguments) {
  const std::string url = "https://example.test/login?client_id=c&state=s";
  EXPECT_EQ(record_of("\"" + script_.string() + "\" --new-window \"%s\" --x=\"a b\"", url),
            "--new-window\x1f" + url + "\x1f--x=a b\x1fstdin=");
  // Without "%s": the quotes around the program's path are not part of its name.
  EXPECT_EQ(record_of("\"" + script_.string() + "\"", url), url + "\x1fstdin=");
}

// cmd.exe runs a batch file and reads its command line by rules of its own: "&" ends a command,
// "%NAME%" is a variable, "^" escapes. The address must reach the batch file as its first
// argument all the same; this one hands %1 to the recorder.
TEST_F(BrowserTest, BatchFileGetsTheAddressAsItsFirstArgument) {
  install_recorder(dir_ / "bin" / "recorder.exe");
  for (const char* name : {"open page.cmd", "open.BAT"}) {
    SCOPED_TRACE(name);
    const fs::path batch = dir_ / "bin" / name;
    ztr_vellum::platform::write_file(batch, "@\"%~dp0recorder.exe\" %1\r\n");
    std::string url =
        "https://example.test/login?client_id=abc&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcb"
        "&state=x^y!z(1)%PATH%&e=%";
    if (zt_test::running_under_wine()) {
      // Wine's cmd.exe expands %N and %NAME% once more inside the value of a batch file's %1
      // (Windows does not), so no "%" can reach the recorder unchanged there.
      zt_test::skip_case(std::string(name) + " with \"%\" in the address",
                         "Wine's cmd.exe expands %N and %NAME% again inside a batch file's %1");
      url = "https://example.test/login?client_id=abc&redirect_uri=http:/cb&state=x^y!z(1)|<>;,=";
    }
    EXPECT_EQ(record_of(batch.string(), url), url + "\x1fstdin=");
    EXPECT_EQ(record_of("\"" + batch.string() + "\" %s", url), url + "\x1fstdin=");
  }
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

// A $BROWSER entry of Windows is read as a command line.
TEST(BrowserCommandLine, WindowsWords) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"("C:\Program Files\Browser\b.exe" %s)", {R"(C:\Program Files\Browser\b.exe)", "%s"}},
      {"  b.exe\t--flag \"a b\"  %s ", {"b.exe", "--flag", "a b", "%s"}},
      // The program's backslashes are its own; a quote only groups.
      {R"("C:\a\" x)", {R"(C:\a\)", "x"}},
      {R"(C:\"Program Files"\b.exe)", {R"(C:\Program Files\b.exe)"}},
      // The arguments: 2n+1 backslashes and a quote, 2n and a quote, "" inside quotes, an empty
      // argument, backslashes before anything else.
      {R"(p a\\\"b "c""d" e\\f "" x"y z"w)", {"p", R"(a\"b)", R"(c"d)", R"(e\\f)", "", "xy zw"}},
      {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& [line, words] : cases) {
    EXPECT_EQ(detail::windows_command_words(line), words) << line;
  }
}

TEST(BrowserCommandLine, BatchFileArgumentsAreQuotedForCmd) {
  const std::string script = R"(C:\B\open page.cmd)";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"https://h.test/?a=1&b=%41"}, R"(""C:\B\open page.cmd" "https://h.test/?a=1&b=%%cd:~,%41"")"},
      {{"plain-arg_1.x", "a b"}, R"(""C:\B\open page.cmd" plain-arg_1.x "a b"")"},
      {{"a\"b", "x^y|z<>()!"}, R"(""C:\B\open page.cmd" "a""b" "x^y|z<>()!"")"},
      {{R"(a\"b)", R"(d\)", ""}, R"(""C:\B\open page.cmd" "a\\""b" "d\\" """)"},
      {{"中文"}, R"(""C:\B\open page.cmd" 中文")"},
      {{}, R"(""C:\B\open page.cmd"")"},
  };
  for (const auto& [args, text] : cases) {
    EXPECT_EQ(detail::batch_command_text(script, args), text) << text;
  }
  // What cmd.exe could cut or misread is refused.
  EXPECT_EQ(detail::batch_command_text(script, {"a\r\nb"}), std::nullopt);
  EXPECT_EQ(detail::batch_command_text(script, {"a\nb"}), std::nullopt);
  EXPECT_EQ(detail::batch_command_text(script, {std::string("a\0b", 3)}), std::nullopt);
  EXPECT_EQ(detail::batch_command_text(R"(C:\B\"x.cmd)", {"a"}), std::nullopt);
}

}  // namespace
