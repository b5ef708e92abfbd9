/*
 * Checks how the service addresses, the access key and the client version are worked out from
 * settings. One base address is chosen from two settings, trimmed and freed of a trailing service
 * path; the translator, consumption and payments addresses are that base plus their own path. The
 * key is the first non-blank one of three settings. Values are looked up at each call, so the
 * fixture first clears every setting and points the settings directory at an empty one, which
 * keeps the machine's own configuration out of the results.
 */
#include "ztr_vellum/service_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/files.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace sc = ztr_vellum::service_config;
using zt_test::ScopedEnv;

namespace {

// The fixture unsets exactly these names. A setting that the tested functions read but that is
// absent here could leak in from the environment of the test run.
const char* const kSettings[] = {"ZT_API_BASE_URL",    "ZT_TRANSLATOR_API_URL",
                                 "ZT_CLIENT_V5_PUBLIC_KEY", "ZT_API_KEY",
                                 "ZT_APP_API_KEY",     "ZT_TRANSLATOR_CLIENT_VERSION"};

// Every service setting unset, and no settings file, for the life of the fixture.
class ServiceConfig : public ::testing::Test {
 protected:
  ServiceConfig() {
    env_.set("ZT_CONFIG_DIR", ztr_vellum::platform::path_text(empty_dir_.path()));
    for (const char* name : kSettings) env_.unset(name);
  }
  // Declared before env_ and so destroyed after it: the environment is put back while the
  // directory it points to still exists.
  zt_test::TempDir empty_dir_;
  ScopedEnv env_;
};

struct Case {
  const char* name;
  std::vector<std::pair<const char*, const char*>> settings;
  // The base after trimming and stripping. The three service addresses are not listed because the
  // loop derives them from it.
  const char* base;
  const char* key;
  const char* version;
};

}  // namespace

TEST_F(ServiceConfig, EdgeCases) {
  // The setting is chosen before it is stripped. "/translator" is not blank, so it is taken,
  // becomes empty and does not fall back to the older setting; a value made only of blanks, the
  // ideographic space included, does fall back.
  const Case cases[] = {
      {"no settings", {}, "http://127.0.0.1:8000", "", "1.0"},
      {"blanks and slashes", {{"ZT_API_BASE_URL", "  https://svc.example.com//  "}},
       "https://svc.example.com", "", "1.0"},
      {"translator path and slash", {{"ZT_API_BASE_URL", "https://h/translator/"}}, "https://h", "", "1.0"},
      {"payments path", {{"ZT_API_BASE_URL", "https://h/api/payments"}}, "https://h/api", "", "1.0"},
      {"consumption path", {{"ZT_API_BASE_URL", "https://h/consumption"}}, "https://h", "", "1.0"},
      {"capital T stays", {{"ZT_API_BASE_URL", "https://h/Translator"}}, "https://h/Translator", "", "1.0"},
      {"only the last path goes", {{"ZT_API_BASE_URL", "https://h/translator/payments"}},
       "https://h/translator", "", "1.0"},
      {"slashes before the path go too", {{"ZT_API_BASE_URL", "https://h//translator"}}, "https://h", "", "1.0"},
      {"nothing but a service path", {{"ZT_API_BASE_URL", "/translator"}, {"ZT_TRANSLATOR_API_URL", "http://old"}},
       "", "", "1.0"},
      {"slashes only", {{"ZT_API_BASE_URL", "///"}, {"ZT_TRANSLATOR_API_URL", "http://old"}}, "", "", "1.0"},
      {"blank first, older setting used",
       {{"ZT_API_BASE_URL", " \t\xE3\x80\x80"}, {"ZT_TRANSLATOR_API_URL", " http://old:9/translator "}},
       "http://old:9", "", "1.0"},
      {"both set", {{"ZT_API_BASE_URL", "http://new"}, {"ZT_TRANSLATOR_API_URL", "http://old"}},
       "http://new", "", "1.0"},
      {"key: blank first choice",
       {{"ZT_CLIENT_V5_PUBLIC_KEY", "   "}, {"ZT_API_KEY", " k2 "}, {"ZT_APP_API_KEY", "k3"}},
       "http://127.0.0.1:8000", "k2", "1.0"},
      {"key: first choice", {{"ZT_CLIENT_V5_PUBLIC_KEY", "k1"}, {"ZT_API_KEY", "k2"}}, "http://127.0.0.1:8000",
       "k1", "1.0"},
      {"key: third choice", {{"ZT_APP_API_KEY", "\tk3\n"}}, "http://127.0.0.1:8000", "k3", "1.0"},
      {"version blank", {{"ZT_TRANSLATOR_CLIENT_VERSION", "  "}}, "http://127.0.0.1:8000", "", "1.0"},
      {"version trimmed", {{"ZT_TRANSLATOR_CLIENT_VERSION", " 2.5.1 "}}, "http://127.0.0.1:8000", "", "2.5.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so one row's settings are gone before the next. Otherwise k1 from
    // the first-choice row would still win in the third-choice row.
    ScopedEnv env;
    for (const auto& [name, value] : c.settings) env.set(name, value);
    EXPECT_EQ(sc::api_base_url(), c.base);
    EXPECT_EQ(sc::translator_base_url(), std::string(c.base) + "/translator");
    EXPECT_EQ(sc::consumption_base_url(), std::string(c.base) + "/consumption");
    EXPECT_EQ(sc::payments_base_url(), std::string(c.base) + "/payments");
    EXPECT_EQ(sc::api_access_key(), c.key);
    EXPECT_EQ(sc::client_version(), c.version);
  }
}

TEST_F(ServiceConfig, ChangedSettingTakesEffectAtTheNextCall) {
  env_.set("ZT_API_BASE_URL", "http://first");
  EXPECT_EQ(sc::translator_base_url(), "http://first/translator");
  // The new value must show at once, so a result may not be kept from one call to the next.
  env_.set("ZT_API_BASE_URL", "http://second/");
  EXPECT_EQ(sc::translator_base_url(), "http://second/translator");
  env_.set("ZT_API_KEY", "a");
  EXPECT_EQ(sc::api_access_key(), "a");
  env_.set("ZT_API_KEY", "b");
  EXPECT_EQ(sc::api_access_key(), "b");
}

TEST(ServiceConfigStrip, StripServicePath) {
  // One service path at most is removed, and only as a whole last segment: "/payments/translator"
  // keeps "/payments", while "xtranslator" and "translators" stay as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"  http://h  ", "http://h"},
      {"http://h/consumption//", "http://h"},
      {"http://h/payments/translator", "http://h/payments"},
      {"http://h/xtranslator", "http://h/xtranslator"},
      {"http://h/translators", "http://h/translators"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sc::detail::_strip_service_path(in), out) << in;
}
