// Paths longer than the old limit of 260 characters: the extended form that the Windows API
// takes them in, and every file operation of the platform at such a path.
#include "platform/long_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/path_rules.hpp"
#include "platform/tree_removal.hpp"
#include "tests/support/temp_dir.hpp"

namespace p = ztr_vellum::platform;
namespace fs = std::filesystem;
using zt_test::TempDir;

namespace {

// A folder below `base` whose full path is longer than `length` characters.
fs::path deep_folder(const fs::path& base, std::size_t length) {
  fs::path deep = base;
  for (int i = 0; p::path_text(deep).size() <= length; ++i) deep /= std::string(40, 'a' + i % 26);
  return deep;
}

}  // namespace

TEST(LongPathText, ExtendedFormOfWindowsPaths) {
  const std::string long_name(300, 'x');
  struct Case {
    std::string given;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"C:\\dwg\\a.json", "\\\\?\\C:\\dwg\\a.json"},
      {"c:/dwg/./x/../a.json", "\\\\?\\c:\\dwg\\a.json"},  // taken literally: normalised first
      {"C:\\dwg\\\\sub\\", "\\\\?\\C:\\dwg\\sub"},
      {"C:\\", "\\\\?\\C:\\"},
      {"\\\\server\\share\\dwg\\a.json", "\\\\?\\UNC\\server\\share\\dwg\\a.json"},
      {"//server/share/a", "\\\\?\\UNC\\server\\share\\a"},
      {"C:\\" + long_name + "\\a.json", "\\\\?\\C:\\" + long_name + "\\a.json"},
      // Already extended, or a device: unchanged.
      {"\\\\?\\C:\\x\\..\\y", "\\\\?\\C:\\x\\..\\y"},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
      // Not full: no extended form of its own.
      {"dwg\\a.json", "dwg\\a.json"},
      {"C:dwg\\a.json", "C:dwg\\a.json"},
      {"\\dwg\\a.json", "\\dwg\\a.json"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p::extended_path_text(c.given), c.expected) << c.given;
  }
}

TEST(LongPathText, SystemPathOfThisSystem) {
  TempDir dir;
  const fs::path file = dir / "a.json";
#ifdef _WIN32
  const std::wstring full = file.native();
  EXPECT_EQ(p::system_path(file).native(), L"\\\\?\\" + full);
  EXPECT_EQ(p::system_path(fs::path(L"\\\\server\\share\\a.json")).native(),
            L"\\\\?\\UNC\\server\\share\\a.json");
  EXPECT_EQ(p::system_path(fs::path(L"\\\\?\\C:\\x\\..\\y")).native(), L"\\\\?\\C:\\x\\..\\y");
  // A relative path is made full against the current directory first, as the system would.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  const fs::path relative = p::system_path(fs::path(L"sub/../a.json"));
  fs::current_path(cwd);
  EXPECT_EQ(relative.native(), L"\\\\?\\" + full);

  // A name that begins with a device's name is a file like any other (the system's full path
  // would make "\\.\NUL" of "NUL.a"); the device's own name is still the device.
  const std::wstring folder = dir.path().native();
  struct Case {
    std::wstring given;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {folder + L"\\NUL.a_input.json", L"\\\\?\\" + folder + L"\\NUL.a_input.json"},
      {folder + L"\\COM1.x", L"\\\\?\\" + folder + L"\\COM1.x"},
      {folder + L"\\lpt1.txt", L"\\\\?\\" + folder + L"\\lpt1.txt"},
      {folder + L"\\CON.1", L"\\\\?\\" + folder + L"\\CON.1"},
      {folder + L"\\Aux.tar.gz", L"\\\\?\\" + folder + L"\\Aux.tar.gz"},
      // Folded as the system folds every path: separators, ".", "..", the dots and blanks at the
      // end of the name.
      {folder + L"/sub/../nul.a", L"\\\\?\\" + folder + L"\\nul.a"},
      {folder + L"\\.\\NUL.a. .", L"\\\\?\\" + folder + L"\\NUL.a"},
      {folder + L"\\NUL.a\\x.json", L"\\\\?\\" + folder + L"\\NUL.a\\x.json"},
      {folder + L"\\NUL.a\\..", L"\\\\?\\" + folder},
      {folder + L"\\plan.json", L"\\\\?\\" + folder + L"\\plan.json"},
      {folder + L"\\NUL", L"\\\\.\\NUL"},
      {folder + L"\\com1", L"\\\\.\\com1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p::system_path(fs::path(c.given)).native(), c.expected) << p::path_text(fs::path(c.given));
  }
  fs::current_path(dir.path());
  const fs::path relative_device_like = p::system_path(fs::path(L"NUL.a"));
  fs::current_path(cwd);
  EXPECT_EQ(relative_device_like.native(), L"\\\\?\\" + folder + L"\\NUL.a");
#else
  EXPECT_EQ(p::system_path(file), file);
  EXPECT_EQ(p::system_path("sub/../a.json"), fs::path("sub/../a.json"));
#endif
  EXPECT_EQ(p::system_path(fs::path()), fs::path());
}

// Every file operation of the platform at a path of more than 300 characters.
TEST(LongPathFiles, EveryOperationAtADeepPath) {
  TempDir dir;
  const fs::path deep = deep_folder(dir.path(), 300);
  ASSERT_GT(p::path_text(deep).size(), 300u);
  p::create_directories(deep / "made");
  p::create_private_directories(deep / "private");
  const fs::path file = deep / "made" / "plan.json";
  p::write_file(file, "one");
  EXPECT_EQ(p::read_file(file), "one");
  p::replace_file(file, deep / "made" / "plan.json.tmp", "two", /*sync=*/true);
  p::replace_file_shared(file, deep / "made" / "plan.json.s.tmp", deep / "made" / "plan.json.f.tmp",
                         "three");
  EXPECT_EQ(p::read_file(file), "three");
  p::append_line(deep / "made" / "history.jsonl", "{}");
  EXPECT_EQ(p::read_file(deep / "made" / "history.jsonl"), "{}" + std::string(p::kLineEnding));
  std::vector<fs::path> listed = p::list_directory(deep);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<fs::path>{deep / "made", deep / "private"}));
  EXPECT_TRUE(p::modification_time(file).has_value());
  EXPECT_EQ(p::entry_kind(file), p::EntryKind::file);
  EXPECT_EQ(p::entry_kind(deep / "made", false), p::EntryKind::directory);
  p::rename_file(deep / "made" / "history.jsonl", deep / "made" / "history.old");
  EXPECT_EQ(p::entry_kind_or_none(deep / "made" / "history.old"), p::EntryKind::file);
  EXPECT_TRUE(p::file_identity(file).has_value());
  EXPECT_TRUE(p::remove_empty_directory(deep / "private"));
  p::create_private_directories(deep / "private");
  EXPECT_FALSE(p::is_link_entry(file));
  EXPECT_EQ(p::resolved_path(deep / "made" / ".." / "made" / "plan.json" / ""), file);
  EXPECT_EQ(p::strictly_resolved_path(deep / "private" / "missing.json"), deep / "private" / "missing.json");
  {
    p::FileLock lock = p::FileLock::acquire(deep / "made" / ".lock", 1.0);
  }
  p::remove_tree_nofollow(deep / "made");
  EXPECT_FALSE(fs::exists(deep / "made"));
}
