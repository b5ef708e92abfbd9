/*
 * Checks the addresses and the client id for signing in from the desktop. A page address is made
 * by splitting the configured root, adding the page's folder to its path and, where needed, a
 * query parameter in front of the fragment. The token address is built on the API base address
 * instead, so it follows a different setting. The fixture clears these settings, and each test
 * then sets what it needs; the functions read them again at every call.
 */
#include "ztr_vellum/signin_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/errors.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace ztr_vellum::signin_config;
using zt_test::ScopedEnv;

// Settings come from the environment only: point the settings file at an empty directory.
class SigninConfigTest : public ::testing::Test {
 protected:
  // Has to stand before env, whose initialiser uses this path: members are initialised in the
  // order of their declaration.
  zt_test::TempDir config_dir{"cfg"};
  ScopedEnv env{{"ZT_CONFIG_DIR", config_dir.path().string()},
                {"ZTR_WEB_APP_PAGE_ROOT", std::nullopt},
                {"ZTR_WEB_APP_LOCAL", std::nullopt},
                {"ZTR_DESKTOP_CLIENT_ID", std::nullopt},
                {"ZT_API_BASE_URL", std::nullopt},
                {"ZT_TRANSLATOR_API_URL", std::nullopt}};
};

TEST_F(SigninConfigTest, DefaultsWithoutSettings) {
  EXPECT_EQ(DEFAULT_DESKTOP_LOGIN_PAGE_URL, DEFAULT_WEB_APP_PAGE_ROOT + "desktop-login/");
  EXPECT_EQ(desktop_login_page_url(), DEFAULT_DESKTOP_LOGIN_PAGE_URL);
  EXPECT_EQ(desktop_login_success_url(),
            DEFAULT_DESKTOP_LOGIN_SUCCESS_PAGE_URL + DEFAULT_DESKTOP_LOGIN_SUCCESS_SUFFIX);
  EXPECT_EQ(desktop_client_id(), "ztr-vellum-translator");
  // A setting that holds only blanks counts as not set, so the default page is used again.
  env.set("ZTR_WEB_APP_PAGE_ROOT", " \t ");
  EXPECT_EQ(desktop_login_page_url(), DEFAULT_DESKTOP_LOGIN_PAGE_URL);
}

TEST_F(SigninConfigTest, PageAddressesBelowTheRoot) {
  struct Case {
    std::string root;
    // With the switch off no parameter is added, and the root's query is carried over exactly as
    // written, stray "%" and empty parts included.
    std::string login;
    // Adding ZtrApi=local decodes the query and encodes it again: "%7e" becomes "~", "b" becomes
    // "b=", the empty part disappears, "100%" becomes "100%25", and the invalid byte %ff turns
    // into the replacement character %EF%BF%BD. If ZtrApi is already there, nothing changes.
    std::string local_login;
    // The same rule applies to v=login-success: a root that already carries v=old keeps it.
    std::string success;
  };
  const Case cases[] = {
      {"http://h/a", "http://h/a/desktop-login/", "http://h/a/desktop-login/?ZtrApi=local",
       "http://h/a/vellum-product/?v=login-success"},
      {"http://h/a/", "http://h/a/desktop-login/", "http://h/a/desktop-login/?ZtrApi=local",
       "http://h/a/vellum-product/?v=login-success"},
      {"http://h/a//", "http://h/a/desktop-login/", "http://h/a/desktop-login/?ZtrApi=local",
       "http://h/a/vellum-product/?v=login-success"},
      {"http://h", "http://h/desktop-login/", "http://h/desktop-login/?ZtrApi=local",
       "http://h/vellum-product/?v=login-success"},
      {"  http://127.0.0.1:8000/a//?x=1#f  ", "http://127.0.0.1:8000/a/desktop-login/?x=1#f",
       "http://127.0.0.1:8000/a/desktop-login/?x=1&ZtrApi=local#f",
       "http://127.0.0.1:8000/a/vellum-product/?x=1&v=login-success#f"},
      {"http://h/a/?ZtrApi=remote&v=old", "http://h/a/desktop-login/?ZtrApi=remote&v=old",
       "http://h/a/desktop-login/?ZtrApi=remote&v=old",
       "http://h/a/vellum-product/?ZtrApi=remote&v=old"},
      {"HTTPS://H.example/a", "https://H.example/a/desktop-login/",
       "https://H.example/a/desktop-login/?ZtrApi=local",
       "https://H.example/a/vellum-product/?v=login-success"},
      {"127.0.0.1:9/a/", "127.0.0.1:9/a/desktop-login/",
       "127.0.0.1:9/a/desktop-login/?ZtrApi=local", "127.0.0.1:9/a/vellum-product/?v=login-success"},
      {"http:", "http:///desktop-login/", "http:///desktop-login/?ZtrApi=local",
       "http:///vellum-product/?v=login-success"},
      {"http://h/a\n/?a=%7e&&b&c=x%2fy&d=p+q&e=100%&f=%ff",
       "http://h/a/desktop-login/?a=%7e&&b&c=x%2fy&d=p+q&e=100%&f=%ff",
       "http://h/a/desktop-login/?a=~&b=&c=x%2Fy&d=p+q&e=100%25&f=%EF%BF%BD&ZtrApi=local",
       "http://h/a/vellum-product/?a=~&b=&c=x%2Fy&d=p+q&e=100%25&f=%EF%BF%BD&v=login-success"},
      {"http://[::1]:8/a/", "http://[::1]:8/a/desktop-login/",
       "http://[::1]:8/a/desktop-login/?ZtrApi=local",
       "http://[::1]:8/a/vellum-product/?v=login-success"},
  };
  for (const Case& c : cases) {
    env.set("ZTR_WEB_APP_PAGE_ROOT", c.root);
    // The row before left the switch on, and the plain login address can only be checked with it
    // off.
    env.unset("ZTR_WEB_APP_LOCAL");
    EXPECT_EQ(desktop_login_page_url(), c.login) << c.root;
    EXPECT_EQ(desktop_login_success_url(), c.success) << c.root;
    env.set("ZTR_WEB_APP_LOCAL", "true");
    EXPECT_EQ(desktop_login_page_url(), c.local_login) << c.root;
    // Checked again with the switch on, because it must affect the login page alone.
    EXPECT_EQ(desktop_login_success_url(), c.success) << c.root;
  }
}

TEST_F(SigninConfigTest, UnsplittableRootsFail) {
  // The roots have an unclosed bracket, a stray one, and brackets around an IPv4 address and
  // around a plain word. In the last, the host holds a full-width slash, which normalises to "/"
  // and would change where the host ends.
  for (const char* root : {"http://[::1/a/", "http://h]/a/", "http://[1.2.3.4]/a/",
                           "http://[nothost]/a/", "http://h\xEF\xBC\x8Fx/a/"}) {
    env.set("ZTR_WEB_APP_PAGE_ROOT", root);
    EXPECT_THROW(desktop_login_page_url(), ztr_vellum::platform::InvalidValueError) << root;
    EXPECT_THROW(desktop_login_success_url(), ztr_vellum::platform::InvalidValueError) << root;
  }
  // A non-ASCII host that normalises to itself, or to no delimiter, is fine.
  env.set("ZTR_WEB_APP_PAGE_ROOT", "http://b\xC3\xBC" "cher.example/a/");
  // The literal is split after \xBC because a hex escape takes in every hex digit that follows,
  // and the "c" of "cher" is one.
  EXPECT_EQ(desktop_login_page_url(), "http://b\xC3\xBC" "cher.example/a/desktop-login/");
}

TEST_F(SigninConfigTest, LocalSwitchValues) {
  struct Case {
    const char* value;
    bool on;
  };
  // Blanks around the value and its letter case do not matter. A word outside the accepted ones,
  // such as "enabled", leaves the switch off and raises no error.
  for (Case c : {Case{"1", true}, Case{"TRUE", true}, Case{" yes ", true}, Case{"  ON", true},
                 Case{"0", false}, Case{"false", false}, Case{"off", false}, Case{"", false},
                 Case{"enabled", false}}) {
    env.set("ZTR_WEB_APP_LOCAL", c.value);
    EXPECT_EQ(detail::_is_local_web_app(), c.on) << c.value;
  }
}

TEST_F(SigninConfigTest, ClientIdAndTokenAddress) {
  env.set("ZTR_DESKTOP_CLIENT_ID", "   ");
  EXPECT_EQ(desktop_client_id(), "ztr-vellum-translator");
  env.set("ZTR_DESKTOP_CLIENT_ID", "  my-client ");
  EXPECT_EQ(desktop_client_id(), "my-client");

  EXPECT_EQ(desktop_token_url(), "http://127.0.0.1:8000/auth/desktop/token");
  // All three trailing slashes must go, or the token address would contain an empty path segment.
  env.set("ZT_API_BASE_URL", "https://svc.example.com///");
  EXPECT_EQ(desktop_token_url(), "https://svc.example.com/auth/desktop/token");
}

TEST(SigninConfigQueryTest, AppendKeepsExistingParameter) {
  // The existing value wins and the address comes back unchanged, so a parameter set in the
  // configured root is not overridden.
  EXPECT_EQ(detail::_append_query_parameter("http://h/p?v=mine", "v", "login-success"),
            "http://h/p?v=mine");
  // The new parameter goes before the fragment. The query already present is encoded again as
  // well, which turns "a b" into "a+b", and non-ASCII text is written as its UTF-8 bytes.
  EXPECT_EQ(detail::_append_query_parameter("http://h/p?n=a b#frag", "k", "x y/\xE4\xB8\xAD"),
            "http://h/p?n=a+b&k=x+y%2F%E4%B8%AD#frag");
}

}  // namespace
