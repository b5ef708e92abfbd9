#include "platform/module_loader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/files.hpp"
#include "platform/text.hpp"

#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ztr_vellum::platform;

// Puts a built module file at <dir>/<name>/<module file of name>.
fs::path install(const fs::path& built, const fs::path& dir, const std::string& name) {
  const fs::path target = dir / name / module_file_name(name);
  fs::create_directories(target.parent_path());
  fs::copy_file(built, target, fs::copy_options::overwrite_existing);
  return target;
}

class ModuleLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { set_module_search_path({}); }
  void TearDown() override { set_module_search_path({}); }
  zt_test::TempDir dir_{"ztv-modules"};
};

TEST_F(ModuleLoaderTest, FirstDirectoryHoldingTheModuleWinsAndItsSymbolsWork) {
  const fs::path empty = dir_ / "empty";
  fs::create_directories(empty / "zt_test_module");  // the folder alone does not count
  const fs::path second = dir_ / "second";
  const fs::path third = dir_ / "third";
  const fs::path file = install(ZT_TEST_MODULE_FILE, second, "zt_test_module");
  install(ZT_TEST_MODULE_FILE, third, "zt_test_module");

  const ModuleHandle module =
      load_module_by_name("zt_test_module", {empty, second, third}, system_module_loader());
  EXPECT_EQ(module->name(), "zt_test_module");
  EXPECT_EQ(module->file(), file);
  EXPECT_EQ(module->symbol_as<int (*)()>("zt_test_module_answer")(), 42);
  auto bump = module->symbol_as<int (*)()>("zt_test_module_bump");
  EXPECT_EQ(bump(), 1);
  EXPECT_EQ(bump(), 2);
  EXPECT_EQ(*module->symbol_as<int*>("zt_test_module_counter"), 2);
  EXPECT_EQ(module->find_symbol("no_such_symbol"), nullptr);
  try {
    module->symbol("no_such_symbol");
    FAIL() << "no error";
  } catch (const ModuleNotFoundError&) {
    FAIL() << "a missing symbol is not a missing module";
  } catch (const ModuleLoadError& e) {
    EXPECT_STREQ(e.what(), "module 'zt_test_module' has no symbol 'no_such_symbol'");
  }
  // The module's code is found in the module's own file.
  EXPECT_EQ(module_file_containing(module->symbol("zt_test_module_answer")), fs::canonical(file));
}

TEST_F(ModuleLoaderTest, ProcessSearchPathIsOrderedFrontInserted) {
  const fs::path a = dir_ / "a", b = dir_ / "b";
  prepend_module_dir(b);
  prepend_module_dir(a);
  EXPECT_EQ(module_search_path(), (std::vector<fs::path>{a, b}));
  prepend_module_dir(b / "");  // the same directory: moved to the front, not repeated
  EXPECT_EQ(module_search_path(), (std::vector<fs::path>{b, a}));
  prepend_module_dir(a, /*allow_duplicate=*/true);
  EXPECT_EQ(module_search_path(), (std::vector<fs::path>{a, b, a}));
  EXPECT_THROW(prepend_module_dir("relative/dir"), InvalidValueError);
  EXPECT_THROW(prepend_module_dir(""), InvalidValueError);
  EXPECT_THROW(set_module_search_path({a, "."}), InvalidValueError);
  EXPECT_EQ(module_search_path().size(), 3u);

  install(ZT_TEST_MODULE_FILE, b, "zt_test_module");
  EXPECT_EQ(load_module_by_name("zt_test_module")->symbol_as<int (*)()>("zt_test_module_answer")(),
            42);
}

TEST_F(ModuleLoaderTest, MissingModule) {
  prepend_module_dir(dir_.path());
  try {
    load_module_by_name("nothing_here");
    FAIL() << "no error";
  } catch (const ModuleNotFoundError& e) {
    EXPECT_STREQ(e.what(), "No module named 'nothing_here'");
    EXPECT_EQ(e.module_name(), "nothing_here");
  }
  for (const std::string name : {"", ".", "..", "../x", "a/b", "a\\b", "x y"}) {
    EXPECT_THROW(load_module_by_name(name), InvalidValueError) << name;
  }
}

TEST_F(ModuleLoaderTest, CurrentDirectoryIsNeverSearched) {
  const fs::path here = dir_ / "cwd";
  install(ZT_TEST_MODULE_FILE, here, "zt_test_module");
  const fs::path before = fs::current_path();
  fs::current_path(here);
  EXPECT_THROW(load_module_by_name("zt_test_module"), ModuleNotFoundError);
  EXPECT_THROW(load_module_by_name("zt_test_module", {"", ".", "cwd"}, system_module_loader()),
               ModuleNotFoundError);
  fs::current_path(before);
}

TEST_F(ModuleLoaderTest, MissingLibraryOfAModuleCountsAsAMissingModule) {
  const fs::path dir = dir_ / "dep";
  install(ZT_TEST_MODULE_NEEDS_DEP_FILE, dir, "zt_test_module_needs_dep");
  const std::vector<fs::path> path{dir};
  try {
    load_module_by_name("zt_test_module_needs_dep", path, system_module_loader());
    FAIL() << "no error";
  } catch (const ModuleNotFoundError& e) {
#ifdef _WIN32
    // Windows does not say which library it missed.
    EXPECT_NE(std::string(e.what()).find("zt_test_module_needs_dep"), std::string::npos)
        << e.what();
#else
    EXPECT_NE(std::string(e.what()).find("libzt_test_module_dep.so"), std::string::npos)
        << e.what();
#endif
  }
  // With the library beside it, it loads.
  fs::copy_file(ZT_TEST_MODULE_DEP_FILE, dir / "zt_test_module_needs_dep" /
                                             fs::path(ZT_TEST_MODULE_DEP_FILE).filename());
  const auto module = load_module_by_name("zt_test_module_needs_dep", path, system_module_loader());
  EXPECT_EQ(module->symbol_as<int (*)()>("zt_test_module_dep_value")(), 42);
}

TEST_F(ModuleLoaderTest, BrokenModuleFileIsALoadErrorNotAMissingModule) {
  dir_.write("bad/broken/" + module_file_name("broken"), "not a module");
  try {
    load_module_by_name("broken", {dir_ / "bad"}, system_module_loader());
    FAIL() << "no error";
  } catch (const ModuleNotFoundError& e) {
    FAIL() << "wrong kind: " << e.what();
  } catch (const ModuleLoadError& e) {
    EXPECT_EQ(e.module_name(), "broken");
    EXPECT_NE(std::string(e.what()).find("cannot load module 'broken'"), std::string::npos);
#ifdef _WIN32
    // The system's reason, in its language and in UTF-8 (under Wine,
    // LC_ALL=zh_CN.UTF-8 gives a Chinese one).
    const fs::path file = dir_ / "bad" / "broken" / module_file_name("broken");
    ASSERT_EQ(::LoadLibraryExW(file.c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS),
              nullptr);
    const std::error_code reason(static_cast<int>(::GetLastError()), std::system_category());
    EXPECT_EQ(std::string(e.what()), "cannot load module 'broken': " + os_error_text(reason));
    EXPECT_TRUE(is_valid_utf8(e.what())) << e.what();
#endif
  }
}

// A loader that opens nothing real: it knows a set of files and records what was opened.
class FakeLoader : public ModuleLoader {
 public:
  class FakeModule : public Module {
   public:
    using Module::Module;
    void* find_symbol(const std::string&) const override { return nullptr; }
  };
  std::set<fs::path> files;
  std::map<fs::path, std::string> failures;  // file -> "missing" or "broken"
  mutable std::vector<fs::path> opened;

  bool exists(const fs::path& file) const override { return files.count(file) > 0; }
  ModuleHandle open(const std::string& name, const fs::path& file) const override {
    opened.push_back(file);
    auto it = failures.find(file);
    if (it != failures.end() && it->second == "missing") {
      throw ModuleNotFoundError("No module named 'dependency'", "dependency");
    }
    if (it != failures.end()) throw ModuleLoadError("broken", name);
    return std::make_shared<FakeModule>(name, file);
  }
};

TEST_F(ModuleLoaderTest, SearchCanRunOverAFakeLoader) {
  FakeLoader loader;
  // Absolute directories that need not exist (on Windows an absolute path has a drive).
  const fs::path opt = fs::absolute("/opt");
  const fs::path a = opt / "a", b = opt / "b", c = opt / "c";
  const fs::path in_b = b / "pkg" / module_file_name("pkg");
  const fs::path in_c = c / "pkg" / module_file_name("pkg");
  loader.files = {in_b, in_c};
  EXPECT_EQ(load_module_by_name("pkg", {a, b, c}, loader)->file(), in_b);
  EXPECT_EQ(loader.opened, std::vector<fs::path>{in_b});
  // What the loader throws passes through unchanged; the search does not go on to c.
  loader.failures[in_b] = "missing";
  try {
    load_module_by_name("pkg", {a, b, c}, loader);
    FAIL() << "no error";
  } catch (const ModuleNotFoundError& e) {
    EXPECT_EQ(e.module_name(), "dependency");
  }
  loader.failures[in_b] = "broken";
  EXPECT_THROW(load_module_by_name("pkg", {a, b, c}, loader), ModuleLoadError);
  EXPECT_THROW(load_module_by_name("pkg", {a}, loader), ModuleNotFoundError);
}

TEST_F(ModuleLoaderTest, ProgramFileAndOwnModuleFile) {
  const fs::path program = program_file();
  EXPECT_TRUE(program.is_absolute());
#ifdef _WIN32
  EXPECT_EQ(program, fs::canonical(zt_test::built_program("platform/platform_module_loader_test")));
#else
  EXPECT_EQ(program, fs::canonical("/proc/self/exe"));
#endif
  // An address inside the test program itself.
  static int marker = 0;
  EXPECT_EQ(module_file_containing(&marker), program);
}

}  // namespace
