#include "host/app_dirs.hpp"
#include "host/env_settings.hpp"

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace env_settings = ztr_vellum::host::env_settings;
namespace app_dirs = ztr_vellum::host::app_dirs;
namespace p = ztr_vellum::platform;
using zt_test::ScopedEnv;
using zt_test::TempDir;

namespace {

// A settings file in its own directory, named to the stand-in by ZT_CONFIG_DIR.
struct ConfigDir {
  TempDir dir{"ztv-cfg"};
  ScopedEnv env{{"ZT_CONFIG_DIR", p::path_text(dir.path())}};
  void write(const std::string& toml) { p::write_file(dir / "ztr-vellum.toml", toml); }
};

}  // namespace

TEST(EnvSettings, EnvironmentThenFileThenDefault) {
  ConfigDir config;
  config.write("ZT_P2_A = \"from file\"\nZT_P2_B = \"file b\"\nZT_P2_INT = 8\nZT_P2_FLOAT = 30.0\n"
               "ZT_P2_BOOL = false\nZT_P2_EMPTY = \"\"\nZT_P2_LIST = [1, 2]\n[section]\nZT_P2_C = \"nested\"\n");
  ScopedEnv env{{"ZT_P2_A", "from env"}, {"ZT_P2_B", ""}, {"ZT_P2_C", std::nullopt},
                {"ZT_P2_D", std::nullopt}, {"ZT_P2_INT", std::nullopt}, {"ZT_P2_FLOAT", std::nullopt},
                {"ZT_P2_BOOL", std::nullopt}, {"ZT_P2_EMPTY", std::nullopt}, {"ZT_P2_LIST", std::nullopt}};
  const std::pair<const char*, const char*> cases[] = {
      {"ZT_P2_A", "from env"},   // the environment wins
      {"ZT_P2_B", "file b"},     // an empty environment value counts as not given
      {"ZT_P2_C", "dflt"},       // only top-level keys count
      {"ZT_P2_D", "dflt"},       // nowhere
      {"ZT_P2_INT", "8"},        {"ZT_P2_FLOAT", "30.0"}, {"ZT_P2_BOOL", "false"},
      {"ZT_P2_EMPTY", "dflt"},   {"ZT_P2_LIST", "dflt"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(env_settings::get_env(name, "dflt"), expected) << name;
  }
}

TEST(EnvSettings, FileIsReadAtEveryCallAndBadFilesCountAsAbsent) {
  ConfigDir config;
  ScopedEnv env{{"ZT_P2_MODEL", std::nullopt}};
  EXPECT_EQ(env_settings::get_env("ZT_P2_MODEL", "none"), "none");  // no file
  config.write("ZT_P2_MODEL = \"m1\"\n");
  EXPECT_EQ(env_settings::get_env("ZT_P2_MODEL", "none"), "m1");
  config.write("ZT_P2_MODEL = \"m2\"\n");
  EXPECT_EQ(env_settings::get_env("ZT_P2_MODEL", "none"), "m2");
  config.write("ZT_P2_MODEL = \"unterminated\n");
  EXPECT_EQ(env_settings::get_env("ZT_P2_MODEL", "none"), "none");
  fs::remove(config.dir / "ztr-vellum.toml");
  fs::create_directory(config.dir / "ztr-vellum.toml");
  EXPECT_EQ(env_settings::get_env("ZT_P2_MODEL", "none"), "none");
}

TEST(EnvSettings, WithoutConfigDirTheFileBesideTheProgramIsUsed) {
  ScopedEnv env{{"ZT_CONFIG_DIR", std::nullopt}, {"ZT_P2_BESIDE", std::nullopt}};
  const fs::path beside = p::executable_path().parent_path() / "ztr-vellum.toml";
  if (fs::exists(beside)) GTEST_SKIP() << "a settings file lies beside the test program already";
  // Only this test program lives in its build directory, so the file disturbs nobody else.
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove{beside};
  p::write_file(beside, "ZT_P2_BESIDE = \"here\"\n");
  EXPECT_EQ(env_settings::get_env("ZT_P2_BESIDE", "d"), "here");
  TempDir other;
  env.set("ZT_CONFIG_DIR", p::path_text(other.path()));  // a named directory replaces it
  EXPECT_EQ(env_settings::get_env("ZT_P2_BESIDE", "d"), "d");
}

TEST(EnvSettings, AppName) {
  ConfigDir config;
  {
    ScopedEnv env{{"ZT_APP_NAME", std::nullopt}};
    EXPECT_EQ(env_settings::get_app_name(), "Zantaro");
    config.write("ZT_APP_NAME = \"  FromFile \"\n");
    EXPECT_EQ(env_settings::get_app_name(), "FromFile");
  }
  ScopedEnv env{{"ZT_APP_NAME", " \xE3\x80\x80Other\t"}};  // ideographic space and tab trimmed
  EXPECT_EQ(env_settings::get_app_name(), "Other");
  ScopedEnv blank{{"ZT_APP_NAME", " \t "}};
  config.write("");
  EXPECT_EQ(env_settings::get_app_name(), "Zantaro");
}

TEST(AppDirs, SettingsOverrideTheDefaults) {
  TempDir dir;
  ScopedEnv env{{"ZT_CONFIG_DIR", p::path_text(dir.path())},
                {"ZT_AUTH_ROOT", "  " + p::path_text(dir / "auth") + " "},
                {"ZT_CONFIG_DATA_ROOT", p::path_text(dir / "cfg")},
                {"ZT_LOG_ROOT", p::path_text(dir / "logs")}};
  EXPECT_EQ(app_dirs::auth_root(), dir / "auth");
  EXPECT_EQ(app_dirs::config_data_root(), dir / "cfg");
  EXPECT_EQ(app_dirs::log_root(), dir / "logs");
  EXPECT_FALSE(fs::exists(dir / "auth"));  // nothing is created
  EXPECT_FALSE(fs::exists(dir / "cfg"));
  EXPECT_FALSE(fs::exists(dir / "logs"));
  // A changed setting is seen at the next call.
  env.set("ZT_LOG_ROOT", p::path_text(dir / "other-logs"));
  EXPECT_EQ(app_dirs::log_root(), dir / "other-logs");
}

#ifndef _WIN32
TEST(AppDirs, DefaultsLieUnderTheUsersDirectories) {
  TempDir home;
  TempDir config;
  ScopedEnv env{{"HOME", p::path_text(home.path())},       {"ZT_CONFIG_DIR", p::path_text(config.path())},
                {"ZT_AUTH_ROOT", "   "},                   {"ZT_CONFIG_DATA_ROOT", std::nullopt},
                {"ZT_LOG_ROOT", std::nullopt},             {"XDG_DATA_HOME", std::nullopt},
                {"ZT_APP_NAME", "Appx"}};
#ifdef __APPLE__
  EXPECT_EQ(app_dirs::auth_root(), home / "Library" / "Application Support" / "Appx");
#else
  EXPECT_EQ(app_dirs::auth_root(), home / ".config" / "Appx");
#endif
  EXPECT_EQ(app_dirs::config_data_root(), home / ".local" / "share" / "Appx" / "config");
  EXPECT_EQ(app_dirs::log_root(), home / ".local" / "share" / "Appx" / "logs");
  env.set("XDG_DATA_HOME", p::path_text(home / "data"));
  env.unset("ZT_APP_NAME");
  EXPECT_EQ(app_dirs::config_data_root(), home / "data" / "Zantaro" / "config");
  EXPECT_EQ(app_dirs::log_root(), home / "data" / "Zantaro" / "logs");
  // A blank environment value still wins over the file (and then counts as not set); without it
  // the file's value is used.
  const fs::path default_auth = app_dirs::auth_root();
  p::write_file(config / "ztr-vellum.toml", "ZT_AUTH_ROOT = \"/srv/auth\"\n");
  EXPECT_EQ(app_dirs::auth_root(), default_auth);
  env.unset("ZT_AUTH_ROOT");
  p::write_file(config / "ztr-vellum.toml", "ZT_AUTH_ROOT = \"/srv/auth\"\n");
  EXPECT_EQ(app_dirs::auth_root(), fs::path("/srv/auth"));
}
#endif

#ifdef _WIN32
// On Windows everything lies under %APPDATA% (the roaming profile), which the panel reads too;
// %LOCALAPPDATA% plays no part. The sign-in directory is the token store's own default,
// %APPDATA%\<app>, so every sign-in shares one token file.
TEST(AppDirs, WindowsDefaultsLieUnderAppData) {
  TempDir appdata("ztv-roaming");
  TempDir local("ztv-local");
  TempDir profile("ztv-profile");
  TempDir config("ztv-cfg");
  ScopedEnv env{{"ZT_CONFIG_DIR", p::path_text(config.path())},
                {"ZT_AUTH_ROOT", std::nullopt},
                {"ZT_CONFIG_DATA_ROOT", std::nullopt},
                {"ZT_LOG_ROOT", std::nullopt},
                {"ZT_APP_NAME", "Appx"},
                {"APPDATA", p::path_text(appdata / p::path_from_utf8("用户 数据"))},
                {"LOCALAPPDATA", p::path_text(local.path())},
                {"USERPROFILE", p::path_text(profile.path())}};
  const std::string base = p::path_text(appdata.path()) + "\\用户 数据\\Appx";
  EXPECT_EQ(p::path_text(app_dirs::auth_root()), base);
  EXPECT_EQ(p::path_text(app_dirs::config_data_root()), base + "\\config");
  EXPECT_EQ(p::path_text(app_dirs::log_root()), base + "\\logs");

  // The application name is read at every call.
  env.unset("ZT_APP_NAME");
  EXPECT_EQ(p::path_text(app_dirs::config_data_root()),
            p::path_text(appdata.path()) + "\\用户 数据\\Zantaro\\config");

  // Without APPDATA: the token store's fallback for sign-ins, the usual roaming folder of the
  // profile for the rest.
  env.unset("APPDATA");
  env.set("ZT_APP_NAME", "Appx");
  EXPECT_EQ(app_dirs::auth_root(), profile / ".config" / "Appx");
  EXPECT_EQ(app_dirs::config_data_root(), profile / "AppData" / "Roaming" / "Appx" / "config");
  EXPECT_EQ(app_dirs::log_root(), profile / "AppData" / "Roaming" / "Appx" / "logs");
  EXPECT_FALSE(fs::exists(profile / ".config"));  // nothing is created
  EXPECT_FALSE(fs::exists(profile / "AppData"));
}
#endif
