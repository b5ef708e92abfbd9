#include "ztr_vellum/status_files.hpp"

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace p = ztr_vellum::platform;
using ztr_vellum::status_files::PALETTE_STATUS_FILE_NAME;
using ztr_vellum::status_files::resolve_palette_status_file;
using zt_test::ScopedEnv;
using zt_test::TempDir;

namespace {

// Why a test that needs symbolic links stops where it would make the first one.
constexpr const char* kNoLinks =
    "no symbolic links here (Windows needs developer mode or the privilege; Wine makes none)";

}  // namespace

TEST(StatusFiles, DefaultPlaceUnderTheLogRootForNothingAndEmpty) {
  TempDir dir;
  fs::create_directory(dir / "real");
  ScopedEnv env{{"ZT_LOG_ROOT", p::path_text(dir / "other" / ".." / "real")}};
  fs::path expected = dir / "real" / "dist-run-log" / "palette-status.json";
  EXPECT_EQ(resolve_palette_status_file(), expected);
  EXPECT_EQ(resolve_palette_status_file(std::nullopt), expected);
  EXPECT_EQ(resolve_palette_status_file(fs::path("")), expected);
  EXPECT_EQ(PALETTE_STATUS_FILE_NAME, "palette-status.json");
  EXPECT_FALSE(fs::exists(dir / "real" / "dist-run-log")) << "nothing is created";
  EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST(StatusFiles, DefaultPlaceFollowsALinkedLogRoot) {
  TempDir dir;
  fs::create_directory(dir / "real");
  if (!zt_test::make_symlink(dir / "real", dir / "linked", true)) GTEST_SKIP() << kNoLinks;
  ScopedEnv env{{"ZT_LOG_ROOT", p::path_text(dir / "linked")}};
  EXPECT_EQ(resolve_palette_status_file(), dir / "real" / "dist-run-log" / "palette-status.json");
}

TEST(StatusFiles, LogRootIsAskedAnewAtEveryCall) {
  TempDir one, two;
  ScopedEnv env{{"ZT_LOG_ROOT", p::path_text(one.path())}};
  EXPECT_EQ(resolve_palette_status_file().parent_path().parent_path(), one.path());
  env.set("ZT_LOG_ROOT", p::path_text(two.path()));
  EXPECT_EQ(resolve_palette_status_file().parent_path().parent_path(), two.path());
}

TEST(StatusFiles, GivenPathIsExpandedMadeAbsoluteAndResolved) {
  TempDir home;
  ScopedEnv env{{"HOME", p::path_text(home.path())}, {"USERPROFILE", p::path_text(home.path())}};
  EXPECT_EQ(resolve_palette_status_file(fs::path("~/panel/./s.json")), home / "panel" / "s.json");

  fs::path relative = resolve_palette_status_file(fs::path("x/../y.json"));
  EXPECT_TRUE(relative.is_absolute());
  EXPECT_EQ(relative, fs::weakly_canonical(fs::current_path() / "y.json"));
}

TEST(StatusFiles, GivenPathFollowsLinks) {
  TempDir home;
  fs::create_directory(home / "target");
  if (!zt_test::make_symlink(home / "target", home / "via", true)) GTEST_SKIP() << kNoLinks;
  EXPECT_EQ(resolve_palette_status_file(home / "via" / "s.json"), home / "target" / "s.json");
}

#ifdef _WIN32
// Without a log-root setting the stable status file lies under %APPDATA%, in the application's
// folder, where the panel looks for it.
TEST(StatusFiles, WindowsDefaultPlaceIsUnderAppData) {
  TempDir appdata("ztv-appdata");
  TempDir local("ztv-local");
  TempDir config("ztv-cfg");
  ScopedEnv env{{"ZT_LOG_ROOT", std::nullopt},
                {"ZT_APP_NAME", std::nullopt},
                {"ZT_CONFIG_DIR", p::path_text(config.path())},
                {"APPDATA", p::path_text(appdata / p::path_from_utf8("漫游"))},
                {"LOCALAPPDATA", p::path_text(local.path())}};
  const fs::path expected = appdata / p::path_from_utf8("漫游") / "Zantaro" / "logs" /
                            "dist-run-log" / "palette-status.json";
  EXPECT_EQ(resolve_palette_status_file(), expected);
  EXPECT_EQ(p::path_text(resolve_palette_status_file(fs::path(""))), p::path_text(expected));
  // The file's own path, given in another spelling, resolves to the Windows form.
  const std::string spelled =
      p::path_text(appdata.path()) + "/漫游/Zantaro/logs/./dist-run-log/palette-status.json";
  EXPECT_EQ(p::path_text(resolve_palette_status_file(p::path_from_utf8(spelled))),
            p::path_text(expected));
}
#endif
