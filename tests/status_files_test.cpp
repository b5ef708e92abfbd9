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

TEST(StatusFiles, DefaultPlaceUnderTheLogRootForNothingAndEmpty) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  ScopedEnv env{{"ZT_LOG_ROOT", p::path_text(dir / "linked")}};
  fs::path expected = dir / "real" / "dist-run-log" / "palette-status.json";
  EXPECT_EQ(resolve_palette_status_file(), expected);
  EXPECT_EQ(resolve_palette_status_file(std::nullopt), expected);
  EXPECT_EQ(resolve_palette_status_file(fs::path("")), expected);
  EXPECT_EQ(PALETTE_STATUS_FILE_NAME, "palette-status.json");
  EXPECT_FALSE(fs::exists(dir / "real" / "dist-run-log")) << "nothing is created";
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

  fs::create_directory(home / "target");
  fs::create_directory_symlink(home / "target", home / "via");
  EXPECT_EQ(resolve_palette_status_file(home / "via" / "s.json"), home / "target" / "s.json");
}
