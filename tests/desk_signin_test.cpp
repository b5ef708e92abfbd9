/*
 * Exercises the desktop sign-in adapter, from finding its package to finishing a browser sign-in.
 * The first tests run the package search with a fake loader on a temporary directory tree, and
 * copied programs repeat it for real. The next ones install a fake C function table and watch what
 * the adapter passes in and how it turns statuses, texts and hook failures into results or
 * exceptions. The last ones use the built package against loopback HTTP fakes: the opener receives
 * the login address, something playing the browser calls back, the code is exchanged and the token
 * is saved. The module search path, the environment and the installed table are process-wide, so
 * fixtures set them up for each test.
 */
#include "ztr_vellum/desk_signin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <fstream>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/module_loader.hpp"
#include "platform/url.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/raw_socket.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "ztr_desk_signin/proof_keys.hpp"
#include "ztr_desk_signin/signin_abi.h"
#include "ztr_vellum/signin_config.hpp"
#include "ztr_vellum/token_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = ztr_vellum::platform;
namespace ds = ztr_vellum::desk_signin;
using platform::Json;

// =============================================================================================
// Locating the package, with a loader that opens nothing for real.

class FakeModule : public platform::Module {
 public:
  using Module::Module;
  // Offers no symbols, so the search tests judge a module by the file it came from and not by its
  // contents.
  void* find_symbol(const std::string&) const override { return nullptr; }
};

class FakeLoader : public platform::ModuleLoader {
 public:
  std::map<fs::path, std::string> failures;  // file -> "dependency" | "broken"
  mutable std::vector<fs::path> opened;
  // Records the file before deciding the outcome, so failed attempts show up in opened as well.
  // The list is mutable because the interface makes open a const method.
  platform::ModuleHandle open(const std::string& name, const fs::path& file) const override {
    opened.push_back(file);
    auto it = failures.find(file);
    if (it != failures.end() && it->second == "dependency") {
      throw platform::ModuleNotFoundError("libneeded.so: cannot open shared object file", name);
    }
    if (it != failures.end()) throw platform::ModuleLoadError("not a loadable module", name);
    return std::make_shared<FakeModule>(name, file);
  }
};

// Builds a directory tree around an imaginary program file and replaces the process-wide module
// search path with one empty directory. Tests then place packages in chosen spots and look at
// which file was opened and how the search path changed.
class PackageSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before being replaced, so that TearDown can hand the original path to later tests in
    // the same process.
    saved_ = platform::module_search_path();
    root_ = tree_.path();
    // Only a name: its directory is created but the file is not, as the search works from the
    // path.
    own_ = root_ / "p" / "q" / "s" / "prog";
    fs::create_directories(own_.parent_path());
    elsewhere_ = root_ / "elsewhere";
    fs::create_directories(elsewhere_);
    platform::set_module_search_path({elsewhere_});
  }
  void TearDown() override { platform::set_module_search_path(saved_); }

  // The three fallback places, in the order they are tried: beside the program, one directory
  // higher, and in a sibling source tree three levels above the program's directory (from s over q
  // and p to the root). They are directories that go on the search path; the package itself lies
  // one level below.
  fs::path a() const { return root_ / "p" / "q" / "s" / "ztr_desk_signin"; }
  fs::path b() const { return root_ / "p" / "q" / "ztr_desk_signin"; }
  fs::path c() const { return root_ / "ztr-desk-signin" / "src"; }
  // A package directory in `dir`, with its module file unless `with_file` is false.
  static fs::path put_package(const fs::path& dir, bool with_file = true) {
    fs::path package = dir / "ztr_desk_signin";
    fs::create_directories(package);
    fs::path file = package / platform::module_file_name("ztr_desk_signin");
    if (with_file) std::ofstream(file) << "x";
    // The path is returned even when no file was written, so a caller can compare with it or
    // register a failure for it.
    return file;
  }

  zt_test::TempDir tree_{"pkgsearch"};
  fs::path root_, own_, elsewhere_;
  FakeLoader loader_;
  std::vector<fs::path> saved_;
};

// A package on the existing search path wins over candidate A, and the path stays as it was
// because no fallback was needed.
TEST_F(PackageSearchTest, FoundByNameNeedsNoCandidate) {
  fs::path file = put_package(elsewhere_);
  put_package(a());
  auto module = ds::detail::_load_shared_auth_package(own_, loader_);
  EXPECT_EQ(module->file(), file);
  EXPECT_EQ(platform::module_search_path(), std::vector<fs::path>{elsewhere_});
}

// The error the caller sees comes from the first lookup by name, not from a later fallback
// attempt.
TEST_F(PackageSearchTest, NowhereRaisesTheFirstErrorAndLeavesThePath) {
  try {
    ds::detail::_load_shared_auth_package(own_, loader_);
    FAIL() << "no error";
  } catch (const platform::ModuleNotFoundError& e) {
    EXPECT_STREQ(e.what(), "No module named 'ztr_desk_signin'");
  }
  // None of the candidate directories exists here, so none is added to the path.
  EXPECT_EQ(platform::module_search_path(), std::vector<fs::path>{elsewhere_});
  // The loader is not asked to open files that do not exist.
  EXPECT_TRUE(loader_.opened.empty());
}

TEST_F(PackageSearchTest, OnlyCandidateCQualifies) {
  fs::path file = put_package(c());
  auto module = ds::detail::_load_shared_auth_package(own_, loader_);
  EXPECT_EQ(module->file(), file);
  // The successful candidate is put in front of the existing entries and stays there after the
  // load.
  EXPECT_EQ(platform::module_search_path(), (std::vector<fs::path>{c(), elsewhere_}));
}

TEST_F(PackageSearchTest, FailingCandidateStaysOnThePath) {
  // A holds the package but one of its libraries is missing; B holds a directory without the
  // module file; C holds a working one.
  loader_.failures[put_package(a())] = "dependency";
  put_package(b(), /*with_file=*/false);
  fs::path file = put_package(c());
  auto module = ds::detail::_load_shared_auth_package(own_, loader_);
  EXPECT_EQ(module->file(), file);
  // Each existing candidate is put at the front when its turn comes and is not removed on failure.
  // Trying A, B and C therefore leaves C, B, A and then the original entry.
  EXPECT_EQ(platform::module_search_path(), (std::vector<fs::path>{c(), b(), a(), elsewhere_}));
}

// The package is found by name but needs a library that is missing, and no fallback exists. The
// error must name that library instead of claiming that the package was not found.
TEST_F(PackageSearchTest, MissingDependencyByNameIsTheFirstError) {
  loader_.failures[put_package(elsewhere_)] = "dependency";
  try {
    ds::detail::_load_shared_auth_package(own_, loader_);
    FAIL() << "no error";
  } catch (const platform::ModuleNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("libneeded.so"), std::string::npos);
  }
}

// Only a not-found error lets the search move on. A file that exists but cannot be loaded ends it
// at A, so the working package in C is not opened and A is left at the front of the path.
TEST_F(PackageSearchTest, OtherFailuresStopTheSearch) {
  loader_.failures[put_package(a())] = "broken";
  put_package(c());
  EXPECT_THROW(ds::detail::_load_shared_auth_package(own_, loader_), platform::ModuleLoadError);
  EXPECT_EQ(loader_.opened.size(), 1u);
  EXPECT_EQ(platform::module_search_path().front(), a());
}

TEST_F(PackageSearchTest, ModuleFileTooCloseToTheRoot) {
  // The program's directory is one step below the root, so going three levels up is impossible.
  // The error comes before the search path is changed.
  EXPECT_THROW(ds::detail::_load_shared_auth_package("/zt-none/prog", loader_),
               platform::RuntimeError);
  EXPECT_EQ(platform::module_search_path(), std::vector<fs::path>{elsewhere_});
}

TEST(PackageDefaultsTest, ModulePathSettingThenProgramDirectory) {
#ifdef _WIN32
  // A path list as Windows writes it: ";" between entries, "C:" is part of an entry.
  zt_test::ScopedEnv env{{"ZT_MODULE_PATH", "C:\\opt\\a;relative\\b;;\\no-drive;D:\\opt\\c"}};
  const fs::path first("C:\\opt\\a"), second("D:\\opt\\c");
#else
  zt_test::ScopedEnv env{{"ZT_MODULE_PATH", "/opt/a:relative/b::/opt/c"}};
  const fs::path first("/opt/a"), second("/opt/c");
#endif
  // Empty and non-absolute entries are dropped, so two entries of the setting remain, in their
  // order, followed by the directory of the running program.
  std::vector<fs::path> dirs = ds::detail::default_module_dirs();
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], first);
  EXPECT_EQ(dirs[1], second);
  EXPECT_EQ(dirs[2], platform::program_file().parent_path());
}

// A program that loads the adapter at start, copied to where no package lies beside it: the
// copy runs the test below, told by ZT_EXPECT_PACKAGE what its load must give.
TEST(ProgramStartTest, LoadInACopiedProgram) {
  // The parent test below starts a copy of this binary and sets the variable there; an ordinary
  // run has no value and skips.
  const char* expect = std::getenv("ZT_EXPECT_PACKAGE");
  if (expect == nullptr) GTEST_SKIP() << "runs inside a copied program only";
  if (std::string(expect) == "missing") {
    try {
      ds::load();
      FAIL() << "the package was found";
    } catch (const platform::ModuleNotFoundError& e) {
      EXPECT_STREQ(e.what(), "No module named 'ztr_desk_signin'");
    }
    EXPECT_THROW(ds::load(), platform::ModuleNotFoundError);  // a later call tries again
  } else {
    ds::load();
    // A successful load leaves the directory it used at the front of the path. The expected value
    // is the directory that holds the package directory, not the module file.
    EXPECT_EQ(platform::module_search_path().front(), fs::path(expect));
    // Calls into the package to show that its functions are bound and not just that a file was
    // found.
    EXPECT_EQ(ds::create_state().size(), 43u);
  }
}

TEST(ProgramStartTest, CopiedProgramWithoutAndWithTheSiblingPackage) {
  zt_test::TempDir tree("progstart");
  // With the program's directory at x/y/z/bin, three levels up is x, which is where the second
  // half of the test places the sibling package.
  fs::path program = tree / "x" / "y" / "z" / "bin" / "prog";
  fs::create_directories(program.parent_path());
  fs::copy_file(platform::program_file(), program);
  zt_test::ProgramOptions options;
  // Limits the child to the one test meant for it; otherwise the copy would run the whole suite,
  // this test included.
  options.args = {"--gtest_filter=ProgramStartTest.LoadInACopiedProgram"};
  // ZT_MODULE_PATH is taken out of the child's environment, because a directory listed there could
  // lead it to a package after all.
  options.env = {{"ZT_EXPECT_PACKAGE", "missing"}, {"ZT_MODULE_PATH", std::nullopt}};
  zt_test::ProgramResult without = zt_test::run_program(program, options);
  EXPECT_EQ(without.exit_code, 0) << without.out << without.err;
  // The exit code is not enough: a skipped test also exits with 0, but then the summary reports 0
  // passed tests instead of 1.
  EXPECT_NE(without.out.find("[  PASSED  ] 1 test"), std::string::npos) << without.out;

  // The package in candidate C (three levels above the program's directory) is found there.
  fs::path c = tree / "x" / "ztr-desk-signin" / "src";
  fs::create_directories(c / "ztr_desk_signin");
  std::string file = platform::module_file_name("ztr_desk_signin");
  // Uses the module from the build, as the child loads it with the real loader and calls it.
  fs::copy_file(zt_test::built_program("ztr_desk_signin/ztr_desk_signin/" + file),
                c / "ztr_desk_signin" / file);
  options.env = {{"ZT_EXPECT_PACKAGE", c.string()}, {"ZT_MODULE_PATH", std::nullopt}};
  zt_test::ProgramResult with = zt_test::run_program(program, options);
  EXPECT_EQ(with.exit_code, 0) << with.out << with.err;
  EXPECT_NE(with.out.find("[  PASSED  ] 1 test"), std::string::npos) << with.out;
}

// =============================================================================================
// The adapter over a fake package.

struct FakePackage {
  // What the fake functions share with a test: the options and hooks of the latest login created,
  // and the behaviour of run. A test sets run to decide the text returned and, through the int
  // reference, the status code.
  Json options;
  ztr_ds_hooks hooks{};
  std::function<std::string(const ztr_ds_hooks&, int&)> run;
  int created = 0;
};
// The table holds plain C function pointers, which cannot carry captured state, so the fake
// functions reach the current test's data through this global. It has to be set before one of them
// that uses it is called.
FakePackage* g_fake = nullptr;

// Passes pointer and length to the caller's sink, so the text needs no terminator and its storage
// just has to last for the call.
void emit(ztr_ds_output out, const std::string& text) { out.write(out.sink, text.data(), text.size()); }

int fake_keys(ztr_ds_output out) {
  emit(out, R"({"verifier": "v", "challenge": "c"})");
  return ZTR_DS_OK;
}
int fake_state(ztr_ds_output out) {
  emit(out, "s");
  return ZTR_DS_OK;
}
int fake_validate(const char*, ztr_ds_output out) {
  emit(out, "{}");
  return ZTR_DS_OK;
}
// Parses the options and copies the hook table so that tests can inspect them later. The fake
// record doubles as the opaque login handle, which is why the matching destroy function frees
// nothing.
int fake_create(const char* options, const ztr_ds_hooks* hooks, ztr_ds_login** login, ztr_ds_output) {
  g_fake->options = platform::parse_json(options);
  g_fake->hooks = *hooks;
  ++g_fake->created;
  *login = reinterpret_cast<ztr_ds_login*>(g_fake);
  return ZTR_DS_OK;
}
// Uses the hooks of the login created last, whichever login is being run, so a test with several
// logins has to run the newest one to see its own hooks.
int fake_run(ztr_ds_login*, ztr_ds_output out) {
  int status = ZTR_DS_OK;
  std::string text = g_fake->run(g_fake->hooks, status);
  emit(out, text);
  return status;
}
void fake_destroy(ztr_ds_login*) {}

// The values are positional and have to follow the field order of ztr_ds_api. Two entries stay
// null, exchange_code among them; binding accepts that, and the one test that needs the exchange
// fills it in.
ztr_ds_api fake_table() {
  return ztr_ds_api{ZTR_DS_ABI_VERSION, sizeof(ztr_ds_api), "DeskSigninError", "ProofKeysPair",
                    &fake_keys, &fake_state, &fake_validate, nullptr, nullptr,
                    &fake_create, &fake_run, &fake_destroy};
}

// Installs a function table owned by the fixture in place of the loaded package. Each test creates
// logins through the adapter and reads from fake_ what arrived on the other side of the C
// interface.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake_;
    table_ = fake_table();
    // The adapter keeps the address and not a copy, so the table has to outlive its use, and a
    // test may still change entries afterwards.
    ds::detail::set_package_for_testing(&table_);
    fake_.run = [](const ztr_ds_hooks&, int&) { return std::string(R"({"tokenid": 1, "token": "t"})"); };
  }
  void TearDown() override {
    // The table is withdrawn before g_fake is cleared, so that the adapter no longer points at
    // functions that depend on it.
    ds::detail::set_package_for_testing(nullptr);
    g_fake = nullptr;
  }
  // Counts the options in the JSON object plus the hooks that are not null, which gives the number
  // of settings the package was handed.
  std::size_t keyword_count() const {
    std::size_t hooks = (fake_.hooks.token_saver ? 1 : 0) + (fake_.hooks.on_authorization_received ? 1 : 0) +
                        (fake_.hooks.on_token_received ? 1 : 0) + (fake_.hooks.browser_opener ? 1 : 0) +
                        (fake_.hooks.urlopen ? 1 : 0);
    return fake_.options.size() + hooks;
  }

  zt_test::TempDir config_{"cfg"};
  zt_test::TempDir auth_{"auth"};
  // Fixes the configured page root and service address, so the addresses expected in the tests can
  // be written out in full, and clears settings that would change the client id or the page root.
  zt_test::ScopedEnv env_{{"ZT_CONFIG_DIR", config_.path().string()},
                          {"ZT_AUTH_ROOT", auth_.path().string()},
                          {"ZT_APP_NAME", std::nullopt},
                          {"ZTR_WEB_APP_PAGE_ROOT", "http://web.test/a/"},
                          {"ZTR_WEB_APP_LOCAL", std::nullopt},
                          {"ZTR_DESKTOP_CLIENT_ID", std::nullopt},
                          {"ZT_API_BASE_URL", "http://api.test"}};
  FakePackage fake_;
  ztr_ds_api table_{};
};

TEST_F(AdapterTest, BaseReceivesConfiguredValues) {
  ds::DesktopLogin login;
  // The login and success pages are joined to the page root, the token address to the service
  // root, and the time-out falls back to 180 seconds.
  EXPECT_EQ(fake_.options, (Json{{"login_page_url", "http://web.test/a/desktop-login/"},
                                 {"token_url", "http://api.test/auth/desktop/token"},
                                 {"client_id", "ztr-vellum-translator"},
                                 {"callback_path", "/callback"},
                                 {"timeout", 180},
                                 {"success_redirect_url", "http://web.test/a/vellum-product/?v=login-success"}}));
  EXPECT_EQ(keyword_count(), 7u);  // the six options and the default token saver
  EXPECT_NE(fake_.hooks.token_saver, nullptr);
}

TEST_F(AdapterTest, EmptyAndNoneOptions) {
  // Empty text is treated differently per option. For the login page and token addresses it means
  // the configured value, while an empty client id or success address is passed on as given. The
  // time-out loses its fraction, so 60.9 becomes 60.
  ds::DesktopLogin login(ds::DesktopLoginOptions{.login_page_url = "",
                                                 .token_url = "",
                                                 .client_id = "",
                                                 .timeout = 60.9,
                                                 .token_saver = ds::TokenSaver{},
                                                 .success_redirect_url = ""});
  EXPECT_EQ(fake_.options["login_page_url"], "http://web.test/a/desktop-login/");
  EXPECT_EQ(fake_.options["token_url"], "http://api.test/auth/desktop/token");
  EXPECT_EQ(fake_.options["client_id"], "");
  EXPECT_EQ(fake_.options["success_redirect_url"], "");
  EXPECT_EQ(fake_.options["timeout"], 60);
  // The option is present but holds an empty function, which means no saver. Leaving the option
  // out would have installed the default one, so just the six plain options remain.
  EXPECT_EQ(fake_.hooks.token_saver, nullptr);
  EXPECT_EQ(keyword_count(), 6u);

  // A configured value is never computed when one is given: a root that cannot be split does
  // not matter then.
  env_.set("ZTR_WEB_APP_PAGE_ROOT", "http://[::1/a/");
  // Both addresses that depend on the broken page root are given, so construction succeeds; the
  // default construction below needs the root and throws.
  ds::DesktopLogin given(ds::DesktopLoginOptions{.login_page_url = "http://given/",
                                                 .success_redirect_url = "http://done/"});
  EXPECT_EQ(fake_.options["login_page_url"], "http://given/");
  EXPECT_THROW(ds::DesktopLogin(), platform::InvalidValueError);
  // The time-out is checked before any address is computed.
  EXPECT_THROW(ds::DesktopLogin(ds::DesktopLoginOptions{.timeout = std::nan("")}), platform::TypeError);

  // A time-out beyond the integer range waits as long as an integer can say.
  env_.set("ZTR_WEB_APP_PAGE_ROOT", "http://web.test/a/");
  ds::DesktopLogin forever(ds::DesktopLoginOptions{.timeout = 1e300});
  // Converting 1e300 straight to an integer would be undefined behaviour, so the value is held at
  // the largest 64-bit integer.
  EXPECT_EQ(fake_.options["timeout"], std::numeric_limits<long long>::max());
}

TEST_F(AdapterTest, LoginKeywordsMapOntoOptions) {
  ds::DesktopLoginOptions options;
  ds::apply_login_kwargs(options, Json{{"client_id", "c"}, {"timeout", 5}, {"token_saver", nullptr},
                                       {"success_redirect_url", nullptr}});
  EXPECT_EQ(options.client_id, "c");
  EXPECT_EQ(options.timeout, 5);
  // Two levels matter here: the optional is set, because the key was given, but the function
  // inside is empty, meaning no saver. A null success address instead leaves its option unset, so
  // the configured one applies.
  ASSERT_TRUE(options.token_saver.has_value());
  EXPECT_FALSE(*options.token_saver);
  EXPECT_FALSE(options.success_redirect_url);
  // A number of any size is a number.
  ds::apply_login_kwargs(options, Json{{"timeout", platform::parse_json("100000000000000000000")}});
  // The integer does not fit in 64 bits and is taken over as the floating-point value 1e20.
  EXPECT_EQ(options.timeout, 1e20);
  // Refused are unknown names, values of the wrong type, a callable option given as text, and
  // arguments that are not an object. callback_path is refused too, although the adapter itself
  // passes one to the package.
  for (const Json& bad : {Json{{"callback_path", "/x"}}, Json{{"bogus", 1}}, Json{{"timeout", "60"}},
                          Json{{"client_id", 3}}, Json{{"urlopen", "f"}}, Json::array()}) {
    EXPECT_THROW(ds::apply_login_kwargs(options, bad), platform::TypeError) << bad.dump();
  }
}

TEST_F(AdapterTest, RunPassesResultsAndCallbackFailures) {
  ds::DesktopLogin login;
  EXPECT_EQ(login.run(), (Json{{"tokenid", 1}, {"token", "t"}}));
  // A null result is handed through as null, whereas another non-object such as an array is a type
  // error.
  fake_.run = [](const ztr_ds_hooks&, int&) { return std::string("null"); };
  EXPECT_TRUE(login.run().is_null());
  fake_.run = [](const ztr_ds_hooks&, int&) { return std::string("[1]"); };
  EXPECT_THROW(login.run(), platform::TypeError);
  fake_.run = [](const ztr_ds_hooks&, int& status) {
    // The status selects the exception type, and the text written to the output becomes its
    // message unchanged.
    status = ZTR_DS_DESK_SIGNIN_ERROR;
    return std::string("The browser sign-in timed out after 1 seconds.");
  };
  try {
    login.run();
    FAIL() << "no error";
  } catch (const ds::DeskSigninError& e) {
    EXPECT_STREQ(e.what(), "The browser sign-in timed out after 1 seconds.");
  }

  // A callback's own failure comes out of run() as it was thrown.
  struct StageFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  ds::DesktopLogin with_hook(ds::DesktopLoginOptions{
      .on_authorization_received = [] { throw StageFailure("stage"); }});
  fake_.run = [](const ztr_ds_hooks& hooks, int& status) {
    // An exception cannot pass through a C interface, so the hook reports it by a non-zero return
    // and the package answers with a status of its own.
    if (hooks.on_authorization_received(hooks.context) != 0) status = ZTR_DS_HOOK_FAILED;
    return std::string("a sign-in callback failed");
  };
  // The original exception type has to come back out of run, not a generic error made from the
  // package's text. with_hook is the login created last, so the fake run uses its hooks.
  EXPECT_THROW(with_hook.run(), StageFailure);
}

TEST_F(AdapterTest, DefaultSaverWritesTheSharedTokenFile) {
  ds::DesktopLogin login;
  fake_.run = [](const ztr_ds_hooks& hooks, int& status) {
    // The token is a JSON number and uid is absent. The saver stores the token as the text "12345"
    // and fills in an empty uid.
    std::string info = R"({"tokenid": "abc", "token": 12345})";
    if (hooks.token_saver(hooks.context, info.c_str()) != 0) status = ZTR_DS_HOOK_FAILED;
    return info;
  };
  login.run();
  // Opens the same directory that ZT_AUTH_ROOT names, so the store reads what the default saver
  // wrote.
  ztr_vellum::wx_qr_login::TokenStore store(
      ztr_vellum::wx_qr_login::TokenStoreOptions{.token_dir = auth_.path().string()});
  EXPECT_EQ(*store.load_token(), (Json{{"tokenid", "abc"}, {"token", "12345"}, {"uid", ""}}));

  // A uid that is present but null stays null, unlike a missing one, which becomes "". The name
  // given as second argument does not move the file, as the same store finds it.
  ds::save_desktop_token(Json{{"tokenid", 5}, {"token", "t"}, {"uid", nullptr}}, "Other");
  EXPECT_EQ(*store.load_token(), (Json{{"tokenid", 5}, {"token", "t"}, {"uid", nullptr}}));

  // An integer token of any size is stored as its digits; a wide tokenid as it was delivered.
  const Json wide = platform::parse_json("123456789012345678901234567890");
  ds::save_desktop_token(Json{{"tokenid", wide}, {"token", wide}});
  EXPECT_EQ(*store.load_token(), (Json{{"tokenid", wide}, {"token", "123456789012345678901234567890"}, {"uid", ""}}));

  // The refusals below have to happen before the write starts: a missing key is an invalid value,
  // a null token or a non-object is a type error, and the file must stay the same to the byte.
  const std::string before = zt_test::slurp(store.path());
  EXPECT_THROW(ds::save_desktop_token(Json{{"token", "t"}}), platform::InvalidValueError);
  EXPECT_THROW(ds::save_desktop_token(Json{{"tokenid", 1}}), platform::InvalidValueError);
  EXPECT_THROW(ds::save_desktop_token(Json{{"tokenid", 1}, {"token", nullptr}}), platform::TypeError);
  EXPECT_THROW(ds::save_desktop_token(Json::array({1, "t"})), platform::TypeError);
  EXPECT_EQ(zt_test::slurp(store.path()), before);
}

TEST_F(AdapterTest, PackageFailureTextsNeverCarryTheSignInsSecrets) {
  // A package that quotes everything it was given in its failures.
  table_.exchange_code = [](const char* args, const ztr_ds_hooks*, ztr_ds_output out) {
    const Json given = platform::parse_json(args);
    emit(out, "refused code " + given["code"].get<std::string>() + " with verifier " +
                  given["code_verifier"].get<std::string>());
    return static_cast<int>(ZTR_DS_DESK_SIGNIN_ERROR);
  };
  try {
    ds::exchange_app_code({.code = "code-4711", .redirect_uri = "http://127.0.0.1:9/callback",
                           .code_verifier = "verifier-0815-abcdefghijklmnopqrstuvwxyz",
                           .token_url = "http://api.test/token"});
    FAIL() << "no error";
  } catch (const ds::DeskSigninError& e) {
    // Code and verifier are both replaced in the package's text before the exception is made,
    // while the rest of the sentence stays readable.
    EXPECT_STREQ(e.what(), "refused code *** with verifier ***");
  }

  // The token that the sign-in handed to the saver is masked in a later failure.
  ds::DesktopLogin login;
  fake_.run = [](const ztr_ds_hooks& hooks, int& status) {
    std::string info = R"({"tokenid": 3, "token": "tok-123456789"})";
    // The adapter learns the token at this call and has to remember it until run has failed,
    // because the token appears in the failure text afterwards.
    hooks.token_saver(hooks.context, info.c_str());
    status = ZTR_DS_ERROR;
    return std::string("cannot finish the sign-in of tok-123456789");
  };
  try {
    login.run();
    FAIL() << "no error";
  } catch (const platform::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "cannot finish the sign-in of ***");
  }
}

// Binding a loaded module means fetching its entry symbol, calling it for the table and checking
// that the needed entries are filled. An empty entry is reported as an import error with the
// package's name for it.
TEST(PackageBindingTest, MissingNamesFailTheLoad) {
  // Static, because the entry function below is a lambda without captures, as conversion to a
  // plain function pointer requires.
  static ztr_ds_api table;
  struct EntryModule : platform::Module {
    using Module::Module;
    void* find_symbol(const std::string& symbol) const override {
      // Answers for the entry symbol alone, so the binding has to get everything else from the
      // table.
      if (symbol != ZTR_DS_ENTRY_SYMBOL) return nullptr;
      ztr_ds_entry_fn entry = [](uint32_t) -> const ztr_ds_api* { return &table; };
      return reinterpret_cast<void*>(entry);
    }
  };
  EntryModule module("ztr_desk_signin", "/x/libztr_desk_signin.so");
  table = fake_table();
  EXPECT_EQ(ds::detail::bind_package(module), &table);

  struct Case {
    void (*remove)(ztr_ds_api&);
    const char* name;
  };
  // The reported name is the package's and not the table field's: an empty desktop_login_run, for
  // example, is reported as DesktopLogin.
  const Case cases[] = {
      {[](ztr_ds_api& t) { t.desk_signin_error_name = nullptr; }, "DeskSigninError"},
      {[](ztr_ds_api& t) { t.proof_keys_pair_name = nullptr; }, "ProofKeysPair"},
      {[](ztr_ds_api& t) { t.create_state = nullptr; }, "create_state"},
      {[](ztr_ds_api& t) { t.validate_token_payload = nullptr; }, "validate_token_payload"},
      {[](ztr_ds_api& t) { t.desktop_login_run = nullptr; }, "DesktopLogin"},
  };
  for (const Case& c : cases) {
    // Starts from a complete table in each round, so exactly one entry is missing and the message
    // can name no other.
    table = fake_table();
    c.remove(table);
    try {
      ds::detail::bind_package(module);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.name;
    } catch (const platform::ModuleLoadError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("cannot import name '") + c.name + "' from 'ztr_desk_signin'");
    }
  }
}

// =============================================================================================
// The real package against loopback fakes of the login page and the token endpoint.

// The web application: a login page that signs the user in at once and sends the browser back
// with a code, a token endpoint that checks the proof key, and a success page.
class FakeWebApp {
 public:
  // The two arguments bend the login page's answer: another state than the one sent, or an error
  // instead of a code. The handler captures them by value because it runs long after the
  // constructor has returned.
  explicit FakeWebApp(std::string callback_state_override = "", std::string error = "") {
    server.on("GET", "/a/desktop-login/", [this, callback_state_override, error](const zt_test::RecordedRequest& r) {
      // Requests are served while the test's own thread is busy signing in, so the recorded values
      // are guarded by the mutex.
      std::lock_guard lock(mutex);
      challenge = r.param("code_challenge");
      challenge_method = r.param("code_challenge_method");
      client_id = r.param("client_id");
      redirect_uri = r.param("redirect_uri");
      std::string state = callback_state_override.empty() ? r.param("state") : callback_state_override;
      platform::QueryItems back = {{"code", "auth-code-77"}, {"state", state}};
      if (!error.empty()) back = {{"error", error}, {"state", state}};
      zt_test::CannedReply reply;
      reply.status = 302;
      // Sends the browser back by redirect to the address the sign-in asked for; encoding the
      // query keeps the state intact.
      reply.headers = {{"Location", redirect_uri + "?" + platform::encode_query(back)}};
      reply.content_type = "text/html";
      return reply;
    });
    server.on("POST", "/auth/desktop/token", [this](const zt_test::RecordedRequest& r) {
      Json body = platform::parse_json(r.body);
      std::lock_guard lock(mutex);
      // The exchange succeeds when code, redirect address and client id match what the login page
      // saw, and when the challenge computed from the delivered verifier equals the one recorded
      // there.
      bool ok = body["grant_type"] == "authorization_code" && body["code"] == "auth-code-77" &&
                body["redirect_uri"] == redirect_uri && body["client_id"] == client_id &&
                ztr_desk_signin::proof_keys::detail::challenge_for(body["code_verifier"].get<std::string>()) ==
                    challenge;
      if (!ok) return zt_test::CannedReply{400, R"({"errcode": 400, "errmsg": "invalid_grant"})"};
      // Runs with the mutex held and before the reply goes out, so the callback must not lock this
      // mutex itself.
      if (on_token) on_token();
      return zt_test::CannedReply{200, token_reply};
    });
    server.on("GET", "/a/vellum-product/", zt_test::CannedReply{200, "<p>ok</p>", "text/html"});
  }
  std::string url(const std::string& path) const { return server.base_url() + path; }
  // Compares the path without the query, so a visit to the success page counts whatever parameters
  // it carries.
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  // Waits (bounded) until the browser stand-in has reached `path`.
  bool reached(const std::string& path) const {
    // 500 rounds of 20 milliseconds give the browser about ten seconds before the wait gives up.
    for (int i = 0; i < 500 && count(path) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return count(path) > 0;
  }

  zt_test::FakeHttpServer server;
  std::mutex mutex;
  std::string challenge, challenge_method, client_id, redirect_uri;
  std::string token_reply = R"({"errcode": 0, "data": {"tokenid": 42, "token": "tok-secret-9", "uid": "u1"}})";
  std::function<void()> on_token;
};

// A browser that skips the login page and goes straight to the callback with a code and the
// sign-in's state, keeping the loopback server's answer.
class DirectBrowser {
 public:
  // Destroying a thread that is still joinable ends the program, so the destructor waits for it
  // when the test did not ask for the answer.
  ~DirectBrowser() {
    if (thread_.joinable()) thread_.join();
  }
  ds::BrowserOpener opener() {
    // Takes the callback address and state out of the login address and sends the request on
    // another thread, so that the opener returns to the sign-in without waiting for the answer.
    return [this](const std::string& url) {
      platform::UrlParts parts;
      EXPECT_TRUE(platform::parse_url(url, parts));
      std::string redirect, state;
      for (const auto& [name, value] : platform::parse_query(parts.query)) {
        if (name == "redirect_uri") redirect = value;
        if (name == "state") state = value;
      }
      // The address is built and copied into the thread, as the local texts are gone once the
      // opener returns.
      thread_ = std::thread([this, address = redirect + "?code=c&state=" + platform::form_encode(state)] {
        platform::HttpRequest request;
        request.url = address;
        request.timeout_seconds = 30;
        platform::HttpResponse response;
        try {
          response = platform::http_send(request);
        } catch (const platform::HttpStatusError& e) {
          response.status = e.status();
        } catch (const std::exception&) {
        }
        std::lock_guard lock(mutex_);
        status_ = response.status;
        location_ = response.header("Location");
      });
      return true;
    };
  }
  // The answer, once the browser has it.
  std::pair<long, std::string> answer() {
    // Joining first makes the status and location final before they are read.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return {status_, location_};
  }

 private:
  std::thread thread_;
  std::mutex mutex_;
  long status_ = 0;
  std::string location_;
};

// Runs the built package with the token directory and the client id fixed by the environment. The
// addresses come from the fake web application, so the whole sign-in stays on the loopback
// interface.
class RealPackageTest : public ::testing::Test {
 protected:
  // Leaves token_saver and browser_opener unset, so a test that adds nothing uses the default
  // saver and the program named by BROWSER.
  ds::DesktopLoginOptions options_for(const FakeWebApp& app) const {
    ds::DesktopLoginOptions options;
    options.login_page_url = app.url("/a/desktop-login/");
    options.token_url = app.url("/auth/desktop/token");
    options.success_redirect_url = app.url("/a/vellum-product/?v=login-success");
    options.timeout = 60;
    return options;
  }
  zt_test::TempDir config_{"cfg"};
  zt_test::TempDir auth_{"auth"};
  zt_test::ScopedEnv env_{{"ZT_CONFIG_DIR", config_.path().string()},
                          {"ZT_AUTH_ROOT", auth_.path().string()},
                          {"ZT_APP_NAME", std::nullopt},
                          {"ZTR_DESKTOP_CLIENT_ID", "desk-client"},
                          {"BROWSER", zt_test::built_program("ztr_vellum/fake_browser").string()}};
};

TEST_F(RealPackageTest, LoadsFromTheBuildTree) {
  ds::load();
  // The tests' directory has no package beside it; the build tree's package directory does.
  fs::path expected = platform::program_file().parent_path().parent_path() / "ztr_desk_signin";
  // The expected directory is the second fallback place, one level above the program's directory.
  // It is looked up anywhere in the path, since its position depends on what else was added.
  std::vector<fs::path> path = platform::module_search_path();
  EXPECT_NE(std::find(path.begin(), path.end(), expected), path.end());

  ds::ProofKeysPair keys = ds::create_proof_keys_pair();
  EXPECT_EQ(keys.challenge(), ztr_desk_signin::proof_keys::detail::challenge_for(keys.verifier()));
  EXPECT_EQ(ds::create_state().size(), 43u);

  // Both shapes are accepted: the payload inside an envelope and the bare payload. Unknown keys
  // such as x are dropped, and a uid is passed on when present, even as null, but not invented
  // when absent.
  EXPECT_EQ(ds::validate_token_payload(Json{{"errcode", 0}, {"data", {{"tokenid", 1}, {"token", "t"}, {"x", 1}}}}),
            (Json{{"tokenid", 1}, {"token", "t"}}));
  EXPECT_EQ(ds::validate_token_payload(Json{{"tokenid", "7"}, {"token", "t"}, {"uid", nullptr}}),
            (Json{{"tokenid", "7"}, {"token", "t"}, {"uid", nullptr}}));
  // Refused are an error code other than 0, a missing token, a null tokenid and a payload that is
  // not an object.
  for (const Json& bad : {Json{{"errcode", 200101}, {"errmsg", "denied"}}, Json{{"tokenid", 1}},
                          Json{{"tokenid", nullptr}, {"token", "t"}}, Json::array()}) {
    EXPECT_THROW(ds::validate_token_payload(bad), ds::DeskSigninError) << bad.dump();
  }

  std::optional<std::string> page = ds::build_login_page_url(
      {.redirect_uri = "http://127.0.0.1:9/callback", .state = "st", .proof_keys = keys,
       .login_page_url = "http://web.test/a/desktop-login/?x=1#f", .client_id = std::nullopt});
  ASSERT_TRUE(page);
  // The parameters are added after the query already present and before the fragment, which has to
  // stay last. Without a given client id the one from the environment is used.
  EXPECT_EQ(*page, "http://web.test/a/desktop-login/?x=1&response_type=code&client_id=desk-client"
                   "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&state=st&code_challenge=" +
                       keys.challenge() + "&code_challenge_method=S256#f");
}

TEST_F(RealPackageTest, ExchangeChecksTheReply) {
  FakeWebApp app;
  ds::ProofKeysPair keys = ds::create_proof_keys_pair();
  {
    // No login page is visited here, so the test records by hand what the page would have seen.
    // The block ends the lock before the exchange, because the token handler takes the same mutex
    // and the request would otherwise wait for an answer that cannot come.
    std::lock_guard lock(app.mutex);
    app.challenge = keys.challenge();
    app.redirect_uri = "http://127.0.0.1:9/callback";
    app.client_id = "desk-client";
  }
  ds::ExchangeArgs args{.code = "auth-code-77", .redirect_uri = "http://127.0.0.1:9/callback",
                        .code_verifier = keys.verifier(), .token_url = app.url("/auth/desktop/token")};
  EXPECT_EQ(ds::exchange_app_code(args), (Json{{"tokenid", 42}, {"token", "tok-secret-9"}, {"uid", "u1"}}));

  // A fresh verifier does not hash to the recorded challenge, so the endpoint answers 400. The
  // error carries the endpoint's reason but not the verifier.
  args.code_verifier = ds::create_proof_keys_pair().verifier();  // not the one of the challenge
  try {
    ds::exchange_app_code(args);
    FAIL() << "no error";
  } catch (const ds::DeskSigninError& e) {
    EXPECT_EQ(std::string(e.what()), "The token endpoint answered HTTP 400: invalid_grant");
    EXPECT_EQ(std::string(e.what()).find(args.code_verifier), std::string::npos);
  }

  // An injected transport gets the request instead of the network.
  std::string seen_body;
  // Captures the request body and answers 200 with text that is not JSON, so the failure has to
  // come from reading the reply.
  args.urlopen = [&](const platform::HttpRequest& request) {
    seen_body = request.body;
    platform::HttpResponse response;
    response.status = 200;
    response.body = "not json";
    return response;
  };
  EXPECT_THROW(ds::exchange_app_code(args), ds::DeskSigninError);
  EXPECT_EQ(platform::parse_json(seen_body)["code"], "auth-code-77");
}

TEST_F(RealPackageTest, TokenEndpointEchoingSecretsInItsErrors) {
  // A token endpoint that quotes the code, the verifier and the token in its refusals, as
  // HTTP errors and as envelopes; one so long that the shortened reason would cut the
  // verifier in two.
  struct Echo {
    int status;
    std::string shape;  // errmsg with CODE, VERIFIER and TOKEN put in
  };
  // The cases mix HTTP errors with an error envelope under status 200, because the reason reaches
  // the message from both.
  const Echo echoes[] = {
      {400, "invalid_grant: code CODE, verifier VERIFIER"},
      {400, std::string(110, '.') + "VERIFIER"},
      {200, "token TOKEN was not issued for CODE"},
      {500, "TOKEN"},
  };
  for (const Echo& echo : echoes) {
    FakeWebApp app;
    std::string verifier;
    app.server.on("POST", "/auth/desktop/token", [&](const zt_test::RecordedRequest& r) {
      const Json body = platform::parse_json(r.body);
      std::string text = echo.shape;
      auto put = [&](const std::string& name, const std::string& value) {
        // Searches from the front after each replacement, so the loop ends only if the inserted
        // value does not contain the name it replaces.
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name)) {
          text.replace(at, name.size(), value);
        }
      };
      verifier = body["code_verifier"].get<std::string>();
      put("VERIFIER", verifier);
      put("CODE", body["code"].get<std::string>());
      put("TOKEN", "tok-secret-9");
      // The non-zero errcode turns even a 200 reply into a failure. The token is put into data as
      // well, since this reply is the sign-in's one source for knowing what to mask.
      Json reply = {{"errcode", 40001}, {"errmsg", text}, {"data", {{"token", "tok-secret-9"}}}};
      return zt_test::CannedReply{echo.status, platform::dump_one_line(reply)};
    });
    try {
      ds::run_desktop_login(options_for(app));
      ADD_FAILURE() << "no error";
    } catch (const ds::DeskSigninError& e) {
      const std::string message = e.what();
      // The length is asserted because the substr calls depend on it: characters 0 to 7 and 35 to
      // 42 are the first and last eight of 43. Searching for both ends also catches a verifier
      // that was cut in two.
      ASSERT_EQ(verifier.size(), 43u);
      for (const std::string& secret : {std::string("auth-code-77"), verifier.substr(0, 8),
                                        verifier.substr(35), std::string("tok-secret-9")}) {
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
      }
      // The mark shows that the reason was quoted with its secrets replaced, not simply left out.
      EXPECT_NE(message.find("***"), std::string::npos) << message;
    }
  }
}

TEST_F(RealPackageTest, BrowserSignInEndToEnd) {
  FakeWebApp app;
  std::vector<std::string> events;
  ds::DesktopLoginOptions options = options_for(app);
  options.timeout = 1e300;  // no clock holds that deadline; the sign-in still waits for the user
  // The three callbacks write into one list to prove the order: the authorization is reported
  // before the exchange starts, and the token after it was answered.
  options.on_authorization_received = [&] { events.push_back("authorized"); };
  options.on_token_received = [&](const Json& info) { events.push_back("token " + info["uid"].get<std::string>()); };
  app.on_token = [&] { events.push_back("exchange"); };

  Json info = ds::run_desktop_login(options);
  EXPECT_EQ(info, (Json{{"tokenid", 42}, {"token", "tok-secret-9"}, {"uid", "u1"}}));
  // The exchange entry is added by the token endpoint before it replies, so it falls between the
  // two reports of the sign-in.
  EXPECT_EQ(events, (std::vector<std::string>{"authorized", "exchange", "token u1"}));
  EXPECT_EQ(app.challenge_method, "S256");
  EXPECT_EQ(app.client_id, "desk-client");
  // The port is chosen at run time, so just the beginning of the address can be compared.
  EXPECT_EQ(app.redirect_uri.rfind("http://127.0.0.1:", 0), 0u);
  // Waits because the browser is a separate program that may reach the page after the sign-in has
  // returned.
  EXPECT_TRUE(app.reached("/a/vellum-product/"));  // the browser was sent on to the success page

  ztr_vellum::wx_qr_login::TokenStore store(
      ztr_vellum::wx_qr_login::TokenStoreOptions{.token_dir = auth_.path().string()});
  // No saver was set in the options, so the default one has to have stored the token.
  EXPECT_EQ(*store.load_token(), (Json{{"tokenid", 42}, {"token", "tok-secret-9"}, {"uid", "u1"}}));
}

TEST_F(RealPackageTest, SuccessAddressThatWouldSplitTheHeaderIsNoRedirect) {
  FakeWebApp app;
  // Replaces the checking endpoint with a fixed success, as the direct browser sends the code "c"
  // without visiting the login page.
  app.server.on("POST", "/auth/desktop/token", zt_test::CannedReply{200, R"({"tokenid": 3, "token": "t3"})"});
  // Line breaks would start a new header line in the Location header. The last value is built with
  // an explicit length of 11 because the constructor without it would stop at the NUL byte.
  for (const std::string& bad : {app.url("/a/vellum-product/\r\nSet-Cookie: x=1"), app.url("/a/\n"),
                                 std::string("http://h/\0x", 11)}) {
    DirectBrowser browser;
    ds::DesktopLoginOptions options = options_for(app);
    options.success_redirect_url = bad;
    options.browser_opener = browser.opener();
    EXPECT_EQ(ds::run_desktop_login(options)["token"], "t3");
    // The sign-in still succeeds and the browser gets a plain 200 without a Location, so a bad
    // success address costs the redirect and not the token.
    EXPECT_EQ(browser.answer(), (std::pair<long, std::string>{200, ""}));
  }
}

TEST_F(RealPackageTest, RefusedMismatchedAndMissingCallbacks) {
  struct Case {
    std::string state_override;
    std::string error;
    std::string message;
  };
  // (A callback with another state is refused without ending the sign-in: see below.)
  const Case cases[] = {
      {"", "access_denied", "The sign-in was refused: access_denied"},
  };
  for (const Case& c : cases) {
    FakeWebApp app(c.state_override, c.error);
    try {
      ds::run_desktop_login(options_for(app));
      ADD_FAILURE() << "no error";
    } catch (const ds::DeskSigninError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // A refusal must end the sign-in before the token endpoint or the success page is contacted.
    EXPECT_EQ(app.count("/auth/desktop/token"), 0u);
    EXPECT_EQ(app.count("/a/vellum-product/"), 0u);
  }

  FakeWebApp app;
  ds::DesktopLoginOptions options = options_for(app);
  options.timeout = 1;
  // Reports that a browser was opened but sends no callback, so the one-second time-out is what
  // ends the wait.
  options.browser_opener = [](const std::string&) { return true; };  // the user never signs in
  try {
    ds::run_desktop_login(options);
    FAIL() << "no error";
  } catch (const ds::DeskSigninError& e) {
    EXPECT_EQ(std::string(e.what()), "The browser sign-in timed out after 1 seconds.");
  }
}

TEST_F(RealPackageTest, LoopbackServerTakesOneCallbackOnItsPathOnly) {
  FakeWebApp app;
  // Turns both outcomes of a request into a status number, because error statuses are thrown
  // rather than returned.
  auto get = [](const std::string& address) {
    platform::HttpRequest request;
    request.url = address;
    request.timeout_seconds = 30;
    try {
      return platform::http_send(request).status;
    } catch (const platform::HttpStatusError& e) {
      return e.status();
    }
  };
  std::mutex mutex;
  std::vector<long> statuses;
  std::string callback;
  std::thread browser;
  ds::DesktopLoginOptions options = options_for(app);
  // A browser that skips the login page: it tries another path first, then the callback.
  options.browser_opener = [&](const std::string& url) {
    platform::UrlParts parts;
    EXPECT_TRUE(platform::parse_url(url, parts));
    std::string redirect, state;
    for (const auto& [name, value] : platform::parse_query(parts.query)) {
      if (name == "redirect_uri") redirect = value;
      if (name == "state") state = value;
    }
    {
      // The address is shared with the token handler, which sends it a second time, so writing it
      // is guarded.
      std::lock_guard lock(mutex);
      callback = redirect + "?code=auth-code-77&state=" + platform::form_encode(state);
    }
    browser = std::thread([&, redirect] {
      // Cuts the address at its last slash and puts another path there; the server must answer 404
      // and keep waiting.
      long other = get(redirect.substr(0, redirect.rfind('/')) + "/other");
      std::string address;
      {
        std::lock_guard lock(mutex);
        statuses.push_back(other);
        address = callback;
      }
      // Sent without holding the mutex. This request is answered after the exchange, and the
      // exchange handler needs the mutex, so keeping it here would block both.
      long first = get(address);
      std::lock_guard lock(mutex);
      statuses.push_back(first);
    });
    return true;
  };
  // While the first callback waits for the exchange, a second one is refused.
  app.server.on("POST", "/auth/desktop/token", [&](const zt_test::RecordedRequest&) {
    std::string address;
    {
      std::lock_guard lock(mutex);
      address = callback;
    }
    // Runs inside the exchange, while the first callback is still waiting for its answer, so the
    // server has to handle two connections at once.
    long second = get(address);
    {
      std::lock_guard lock(mutex);
      statuses.push_back(second);
    }
    return zt_test::CannedReply{200, R"({"tokenid": 3, "token": "t3"})"};
  });
  Json info = ds::run_desktop_login(options);
  // After the join the browser thread writes no more, so the list can be read without the lock.
  browser.join();
  EXPECT_EQ(info, (Json{{"tokenid", 3}, {"token", "t3"}}));
  // The order follows from the nesting: 404 for the other path, 409 for the second callback during
  // the exchange, and 302 for the first one when the exchange is done.
  EXPECT_EQ(statuses, (std::vector<long>{404, 409, 302}));
}

// =============================================================================================
// The loopback callback server of the real package against stray and hostile clients.

// The first value of a query parameter of an address, "" when it has none.
std::string query_value(const std::string& url, const std::string& name) {
  // An address that cannot be parsed fails the test through the expectation, but the function
  // still returns a value.
  platform::UrlParts parts;
  EXPECT_TRUE(platform::parse_url(url, parts));
  for (const auto& [key, value] : platform::parse_query(parts.query)) {
    if (key == name) return value;
  }
  return "";
}

// A browser opener that hands the sign-in's loopback callback address and state to `visit`,
// which plays the browser (and whatever else knocks at the port) on a thread of its own.
class CallbackVisitor {
 public:
  // The callback address split into what a raw socket client needs, together with the state that a
  // valid callback has to repeat.
  struct Callback {
    std::string address;  // "http://127.0.0.1:<port>/callback"
    int port = 0;
    std::string path;
    std::string state;
  };
  using Visit = std::function<void(const Callback&)>;
  explicit CallbackVisitor(Visit visit) : visit_(std::move(visit)) {}
  ~CallbackVisitor() {
    if (thread_.joinable()) thread_.join();
  }
  ds::BrowserOpener opener() {
    return [this](const std::string& url) {
      Callback callback;
      callback.address = query_value(url, "redirect_uri");
      callback.state = query_value(url, "state");
      platform::UrlParts redirect;
      EXPECT_TRUE(platform::parse_url(callback.address, redirect));
      callback.port = redirect.port;
      callback.path = redirect.path;
      // Gets its own copy of the callback data, since the local one ends with the opener. visit_
      // is a member, so the visitor has to outlive the thread, which the destructor sees to by
      // joining.
      thread_ = std::thread([this, callback] { visit_(callback); });
      return true;
    };
  }
  // Tests call this before they read what the visit recorded; the destructor then finds nothing
  // left to join.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  Visit visit_;
  std::thread thread_;
};

// The status of the loopback server's answer to a GET of `target`; 0 without an answer.
long status_of_get(int port, const std::string& target) {
  const std::string reply = zt_test::raw_exchange(port, "GET " + target + " HTTP/1.0\r\n\r\n");
  // The prefix "HTTP/1.0 " is 9 characters long, so the number starts at offset 9 and atol stops
  // at the blank after it: "HTTP/1.0 302 Found" gives 302.
  return reply.rfind("HTTP/1.0 ", 0) == 0 ? std::atol(reply.c_str() + 9) : 0;
}

TEST_F(RealPackageTest, CallbacksWithoutTheSignInsStateAreRefusedAndTheWaitGoesOn) {
  FakeWebApp app;
  app.server.on("POST", "/auth/desktop/token", zt_test::CannedReply{200, R"({"tokenid": 3, "token": "t3"})"});
  std::vector<long> statuses;
  CallbackVisitor visitor([&](const CallbackVisitor::Callback& c) {
    // Made by the package itself, so this state has the proper form and differs from the expected
    // one in its value alone.
    const std::string forged = ds::create_state();
    // Four refused callbacks come before the valid one: a foreign state, no state, an error
    // without a state, and the right state short of its last character. The error must not end the
    // sign-in, because without the state it cannot be tied to it.
    for (const std::string& query :
         {"code=stray&state=" + forged, std::string("code=stray"), std::string("error=access_denied"),
          "code=stray&state=" + c.state.substr(0, c.state.size() - 1),
          "code=auth-code-77&state=" + platform::form_encode(c.state)}) {
      statuses.push_back(status_of_get(c.port, c.path + "?" + query));
    }
  });
  ds::DesktopLoginOptions options = options_for(app);
  options.browser_opener = visitor.opener();
  Json info = ds::run_desktop_login(options);
  visitor.join();
  EXPECT_EQ(info, (Json{{"tokenid", 3}, {"token", "t3"}}));
  EXPECT_EQ(statuses, (std::vector<long>{400, 400, 400, 400, 302}));
  // One exchange for five callbacks shows that the refused ones did not get as far as the token
  // endpoint.
  EXPECT_EQ(app.count("/auth/desktop/token"), 1u);
}

TEST_F(RealPackageTest, IdleConnectionsAndHeadRequestsLeaveTheCallbackFree) {
  FakeWebApp app;
  app.server.on("POST", "/auth/desktop/token", zt_test::CannedReply{200, R"({"tokenid": 3, "token": "t3"})"});
  std::string head_reply;
  long callback_status = 0;
  CallbackVisitor visitor([&](const CallbackVisitor::Callback& c) {
    std::vector<int> idle;
    // Up to 40 connections stay open at once. The even ones send nothing and the odd ones stop in
    // the middle of a header, so a server handling one connection at a time would be stuck on the
    // first.
    for (int i = 0; i < 40; ++i) {
      const int fd = zt_test::connect_to(c.port);
      // A refused connection ends the loop early; the callback below must work with however many
      // were opened.
      if (fd < 0) break;
      if (i % 2 == 1) zt_test::send_all(fd, "GET " + c.path + " HTTP/1.1\r\nHo");
      idle.push_back(fd);
    }
    head_reply = zt_test::raw_exchange(c.port, "HEAD " + c.path + " HTTP/1.0\r\n\r\n");
    callback_status =
        status_of_get(c.port, c.path + "?code=auth-code-77&state=" + platform::form_encode(c.state));
    // Closed after the callback was answered, so the idle connections were still there while it
    // was being served.
    for (int fd : idle) zt_test::close_socket(fd);
  });
  ds::DesktopLoginOptions options = options_for(app);
  options.browser_opener = visitor.opener();
  EXPECT_EQ(ds::run_desktop_login(options)["token"], "t3");
  visitor.join();
  EXPECT_EQ(callback_status, 302);
  // The status line and headers of the refusal, and nothing after them.
  EXPECT_EQ(head_reply.rfind("HTTP/1.0 405 ", 0), 0u) << head_reply;
  // Guards the substr call below, whose start would wrap around for a shorter reply.
  ASSERT_GE(head_reply.size(), 4u);
  EXPECT_EQ(head_reply.substr(head_reply.size() - 4), "\r\n\r\n") << head_reply;
}

// A callback of this sign-in that refuses it, or carries no code, ends the sign-in with its error,
// and the browser is shown the failure as a page: 400, an HTML document the browser renders (a
// page served as plain text would show its markup), titled and headed "Sign-in failed". No code
// is exchanged and the browser is not sent on to the success page.
TEST_F(RealPackageTest, RefusedAndCodelessCallbacksShowTheFailurePage) {
  // The query part goes in front of "state=", which is why the non-empty entries end with an
  // ampersand.
  struct Case {
    std::string query;  // before the sign-in's state
    std::string message;
  };
  // An error wins even when a code comes with it, and an empty code counts the same as a missing
  // one.
  const Case cases[] = {
      {"error=access_denied&", "The sign-in was refused: access_denied"},
      {"error=access_denied&code=auth-code-77&", "The sign-in was refused: access_denied"},
      {"", "The sign-in callback carried no authorization code."},
      {"code=&", "The sign-in callback carried no authorization code."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    FakeWebApp app;
    std::string reply;
    CallbackVisitor visitor([&](const CallbackVisitor::Callback& callback) {
      // Keeps the raw reply, because the test looks at the headers and the page itself and not
      // just at the status.
      reply = zt_test::raw_exchange(
          callback.port, "GET " + callback.path + "?" + c.query + "state=" +
                             platform::form_encode(callback.state) + " HTTP/1.0\r\n\r\n");
    });
    ds::DesktopLoginOptions options = options_for(app);
    options.browser_opener = visitor.opener();
    try {
      ds::run_desktop_login(options);
      ADD_FAILURE() << "no error";
    } catch (const ds::DeskSigninError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The sign-in may throw before the visitor has read the whole page, so the reply is not
    // complete until the thread has ended.
    visitor.join();
    const std::size_t head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << reply;
    // Keeps the line break after the last header, so the search for a full header line between two
    // line breaks also works when that header is the last. The body starts after the four
    // characters of the separator.
    const std::string head = reply.substr(0, head_end + 2);
    const std::string body = reply.substr(head_end + 4);
    EXPECT_EQ(head.rfind("HTTP/1.0 400 ", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
    EXPECT_EQ(body.rfind("<!DOCTYPE html>", 0), 0u) << body;
    EXPECT_NE(body.find("<title>Sign-in failed</title>"), std::string::npos) << body;
    EXPECT_NE(body.find("<h1>Sign-in failed</h1>"), std::string::npos) << body;
    // Holds even for the case that carried a valid code next to the error.
    EXPECT_EQ(app.count("/auth/desktop/token"), 0u);
  }
}

}  // namespace
