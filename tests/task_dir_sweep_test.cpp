#include "ztr_vellum/task_dir_sweep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/tree_removal.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"
#include "ztr_vellum/run_dir_sweep.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;
namespace p = ztr_vellum::platform;
namespace tds = ztr_vellum::task_dir_sweep;
namespace rds = ztr_vellum::run_dir_sweep;
using zt_test::slurp;
using zt_test::TempDir;

namespace {

constexpr double kBase = 1700000000.0;  // a fixed modification time for the stale fixtures
const char* const kOutside = "任务目录不在允许的运行根目录内";
const char* const kNoMarker = "任务目录缺少 ZTR 标记";

void set_mtime(const fs::path& path, double epoch_seconds) {
  zt_test::set_modification_time(path, epoch_seconds);
}

// Why a test that needs symbolic links stops where it would make the first one.
constexpr const char* kNoLinks =
    "no symbolic links here (Windows needs developer mode or the privilege; Wine makes none)";

// A marked task directory with some content, last modified at `mtime`.
fs::path make_task_dir(const fs::path& dir, double mtime = kBase) {
  fs::create_directories(dir / "nested");
  tds::mark_task_dir(dir);
  std::ofstream(dir / "t_input.json") << "{}";
  std::ofstream(dir / "nested" / "f") << "x";
  set_mtime(dir, mtime);
  return dir;
}

template <typename F>
std::string invalid_value_message(F&& call) {
  try {
    call();
  } catch (const p::InvalidValueError& e) {
    return e.what();
  }
  return "<no InvalidValueError>";
}

}  // namespace

TEST(TaskDirSweep, MarkerIsWrittenInTextMode) {
  TempDir root;
  tds::mark_task_dir(root / "a" / "b");
  EXPECT_EQ(slurp(root / "a" / "b" / ".ztr-task"), p::to_platform_text("ZTR\n"));
  tds::mark_task_dir(root / "a" / "b");  // an existing directory and marker are fine
  EXPECT_EQ(tds::TASK_MARKER_NAME, ".ztr-task");
}

TEST(TaskDirSweep, AgeBoundaryIsExact) {
  TempDir root;
  fs::path task = make_task_dir(root / "0123456789abcdef");
  const double min_age = 7200.0;
  EXPECT_FALSE(tds::cleanup_task_dir(root.path(), task, {.min_age_seconds = min_age, .now = kBase + min_age - 1}));
  EXPECT_TRUE(fs::exists(task / ".ztr-task"));
  EXPECT_FALSE(tds::cleanup_task_dir(root.path(), task, {.min_age_seconds = 0, .now = kBase - 1}))
      << "a directory modified in the future is kept";
  EXPECT_TRUE(tds::cleanup_task_dir(root.path(), task, {.min_age_seconds = min_age, .now = kBase + min_age}));
  EXPECT_FALSE(fs::exists(task));
  EXPECT_TRUE(fs::exists(root.path())) << "the root stays";
}

TEST(TaskDirSweep, DefaultAgeAndClockComeFromTheOs) {
  TempDir root;
  double now = p::now_epoch_seconds();
  fs::path recent = make_task_dir(root / "recent", now - 600);
  fs::path old = make_task_dir(root / "old", now - 3700);
  EXPECT_FALSE(tds::cleanup_task_dir(root.path(), recent));  // one hour by default
  EXPECT_TRUE(tds::cleanup_task_dir(root.path(), old));
  EXPECT_FALSE(tds::cleanup_task_dir(root.path(), recent, {.min_age_seconds = 1200}));
  EXPECT_TRUE(tds::cleanup_task_dir(root.path(), recent, {.min_age_seconds = 300}));
}

TEST(TaskDirSweep, KeepAndMissingDirectoriesExamineNothing) {
  TempDir root, elsewhere;
  fs::path outside = make_task_dir(elsewhere / "x");
  EXPECT_FALSE(tds::cleanup_task_dir(root.path(), outside, {.keep = true, .min_age_seconds = 0}));
  fs::path stale = make_task_dir(root / "stale");
  EXPECT_FALSE(tds::cleanup_task_dir(root.path(), stale, {.keep = true, .min_age_seconds = 0}));
  EXPECT_TRUE(fs::exists(stale / "nested" / "f"));
  EXPECT_FALSE(tds::cleanup_task_dir(root.path(), root / "missing"));
  EXPECT_FALSE(tds::cleanup_task_dir(root.path(), elsewhere / "missing"));
  // A link into itself names nothing.
  if (!zt_test::make_symlink(root / "loop", root / "loop")) GTEST_SKIP() << kNoLinks;
  EXPECT_FALSE(tds::cleanup_task_dir(root.path(), root / "loop"));
}

TEST(TaskDirSweep, SafetyChecksRefuseBeforeRemoving) {
  TempDir root, elsewhere;
  fs::path outside = make_task_dir(elsewhere / "victim");
  const tds::CleanupOptions any_age{.min_age_seconds = 0, .now = kBase + 1e6};

  EXPECT_EQ(invalid_value_message([&] { tds::cleanup_task_dir(root.path(), root.path(), any_age); }), kOutside);
  fs::create_directory(root / "x");
  EXPECT_EQ(invalid_value_message([&] { tds::cleanup_task_dir(root.path(), root / "x" / "..", any_age); }), kOutside);
  EXPECT_EQ(invalid_value_message([&] { tds::cleanup_task_dir(root.path(), outside, any_age); }), kOutside);
  // A sibling whose name starts like the root is not inside it (no string-prefix test).
  fs::path sibling = make_task_dir(fs::path(root.path().string() + "2"));
  EXPECT_EQ(invalid_value_message([&] { tds::cleanup_task_dir(root.path(), sibling, any_age); }), kOutside);
  fs::remove_all(sibling);
  EXPECT_TRUE(fs::exists(outside / "nested" / "f"));

  fs::create_directories(root / "unmarked");
  EXPECT_EQ(invalid_value_message([&] { tds::cleanup_task_dir(root.path(), root / "unmarked", any_age); }), kNoMarker);
  fs::create_directories(root / "dir-marker" / ".ztr-task");
  EXPECT_EQ(invalid_value_message([&] { tds::cleanup_task_dir(root.path(), root / "dir-marker", any_age); }), kNoMarker);
  EXPECT_TRUE(fs::exists(root / "unmarked"));

  fs::path task = make_task_dir(root / "t");
  EXPECT_THROW(tds::cleanup_task_dir(root.path(), task, {.min_age_seconds = std::nan(""), .now = kBase}),
               p::InvalidValueError);
  EXPECT_THROW(tds::cleanup_task_dir(root.path(), task,
                                     {.min_age_seconds = 0, .now = std::numeric_limits<double>::quiet_NaN()}),
               p::InvalidValueError);
  EXPECT_TRUE(fs::exists(task / ".ztr-task"));

  // A link inside the root to a directory outside it.
  if (!zt_test::make_symlink(outside, root / "link", true)) GTEST_SKIP() << kNoLinks;
  EXPECT_EQ(invalid_value_message([&] { tds::cleanup_task_dir(root.path(), root / "link", any_age); }), kOutside);
  EXPECT_TRUE(fs::exists(outside / "nested" / "f"));
}

TEST(TaskDirSweep, DeepCandidatesAndRootsReachedThroughALink) {
  TempDir base;
  fs::path root = base / "root";
  fs::path deep = make_task_dir(root / "a" / "b");
  EXPECT_TRUE(tds::cleanup_task_dir(root, deep, {.min_age_seconds = 0, .now = kBase}));
  EXPECT_TRUE(fs::exists(root / "a"));

  if (!zt_test::make_symlink(root, base / "root-link", true)) GTEST_SKIP() << kNoLinks;
  fs::path task = make_task_dir(root / "c");
  EXPECT_TRUE(tds::cleanup_task_dir(base / "root-link", base / "root-link" / "c",
                                    {.min_age_seconds = 0, .now = kBase}));
  EXPECT_FALSE(fs::exists(task));
  EXPECT_TRUE(zt_test::is_symlink_entry(base / "root-link"));
}

TEST(TaskDirSweep, LinksInsideAStaleDirectoryAreRemovedNotFollowed) {
  TempDir root, elsewhere;
  fs::path precious_dir = elsewhere / "documents";
  fs::create_directories(precious_dir / "sub");
  std::ofstream(precious_dir / "sub" / "keep.txt") << "mine";
  fs::path precious_file = elsewhere.write("notes.txt", "also mine");

  fs::path task = make_task_dir(root / "stale");
  if (!zt_test::make_symlink(precious_dir, task / "junction-like", true)) GTEST_SKIP() << kNoLinks;
  ASSERT_TRUE(zt_test::make_symlink(precious_dir, task / "nested" / "deeper-link", true));
  ASSERT_TRUE(zt_test::make_symlink(precious_file, task / "file-link"));
  ASSERT_TRUE(zt_test::make_symlink(elsewhere / "nothing-there", task / "dangling"));
  set_mtime(task, kBase);

  EXPECT_TRUE(tds::cleanup_task_dir(root.path(), task, {.min_age_seconds = 0, .now = kBase}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(task)));
  EXPECT_EQ(slurp(precious_dir / "sub" / "keep.txt"), "mine");
  EXPECT_EQ(slurp(precious_file), "also mine");
}

TEST(TaskDirSweep, TreeRemovalRefusesALinkAsTheTree) {
  TempDir root;
  fs::create_directories(root / "real" / "x");
  EXPECT_THROW(p::remove_tree_nofollow(root / "missing"), p::FileNotFoundError);
  EXPECT_FALSE(p::is_link_entry(root / "real"));
  if (!zt_test::make_symlink(root / "real", root / "link", true)) GTEST_SKIP() << kNoLinks;
  EXPECT_TRUE(p::is_link_entry(root / "link"));
  EXPECT_THROW(p::remove_tree_nofollow(root / "link"), p::FileSystemError);
  EXPECT_TRUE(fs::exists(root / "real" / "x"));
}

// A file that cannot be removed. On Windows a file held open without delete sharing (as the C
// runtime opens files) stays. Elsewhere an immutable file when running as root (permissions do
// not stop root), else a read-only directory.
class Unremovable {
 public:
  explicit Unremovable(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "locked") << "x";
#ifdef _WIN32
    held_.open(dir_ / "locked");
    ok_ = held_.is_open();
#else
    if (::geteuid() == 0) {
      immutable_ = std::system(("chattr +i '" + (dir_ / "locked").string() + "' 2>/dev/null").c_str()) == 0;
      ok_ = immutable_;
    } else {
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
      ok_ = true;
    }
#endif
  }
  ~Unremovable() {
#ifndef _WIN32
    if (immutable_) std::system(("chattr -i '" + (dir_ / "locked").string() + "'").c_str());
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
#endif
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool ok_ = false;
#ifdef _WIN32
  std::ifstream held_;
#else
  bool immutable_ = false;
#endif
};

TEST(TaskDirSweep, PartialRemovalStopsAtTheFailureAndKeepsTheMarker) {
  TempDir root;
  fs::path stuck = make_task_dir(root / "aaaa-stuck");
  Unremovable lock(stuck / "nested" / "locked-dir");
  if (!lock.ok()) GTEST_SKIP() << "cannot make an unremovable file here";
  set_mtime(stuck, kBase);
  fs::path fine = make_task_dir(root / "zzzz-fine");

  EXPECT_THROW(tds::cleanup_task_dir(root.path(), stuck, {.min_age_seconds = 0, .now = kBase}),
               p::FileSystemError);
  EXPECT_TRUE(fs::is_regular_file(stuck / ".ztr-task")) << "the marker goes last";
  EXPECT_TRUE(fs::exists(stuck / "nested" / "locked-dir" / "locked"));

  set_mtime(stuck, kBase);
  EXPECT_EQ(rds::cleanup_stale_task_dirs(root.path(), {.min_age_seconds = 0, .now = kBase}), 1);
  EXPECT_FALSE(fs::exists(fine));
  EXPECT_TRUE(fs::exists(stuck / ".ztr-task"));
}

TEST(RunDirSweep, SweepCountsOnlyStaleMarkedDirectories) {
  TempDir root, elsewhere;
  EXPECT_EQ(rds::cleanup_stale_task_dirs(root / "missing"), 0);

  root.write("plain-file", "x");
  root.write(".ztr-task", "ZTR\n");  // a marker in the root itself marks nothing
  fs::create_directories(root / "unmarked" / "sub");
  set_mtime(root / "unmarked", kBase);
  fs::path young = make_task_dir(root / "young", kBase + 500);
  fs::path stale1 = make_task_dir(root / "1111111111111111");
  fs::path stale2 = make_task_dir(root / "2222222222222222");
  fs::path outside = make_task_dir(elsewhere / "victim");
  fs::create_directories(root / "looping-marker");
  // Links that loop are neither directories nor markers: passed over, not an error. Without
  // links the rest of the sweep is still checked.
  const bool links =
      zt_test::make_symlink(outside, root / "link-out", true) &&
      zt_test::make_symlink(root / "loop", root / "loop") &&
      zt_test::make_symlink(root / "looping-marker" / ".ztr-task", root / "looping-marker" / ".ztr-task");
  set_mtime(root / "looping-marker", kBase);

  EXPECT_EQ(rds::cleanup_stale_task_dirs(root.path(), {.min_age_seconds = 1000, .now = kBase + 1000}), 2);
  EXPECT_TRUE(fs::exists(root / "looping-marker"));
  EXPECT_FALSE(fs::exists(stale1));
  EXPECT_FALSE(fs::exists(stale2));
  EXPECT_TRUE(fs::exists(young / ".ztr-task"));
  EXPECT_TRUE(fs::exists(root / "unmarked" / "sub"));
  EXPECT_TRUE(fs::exists(root / "plain-file"));
  EXPECT_TRUE(fs::exists(outside / "nested" / "f")) << "nothing outside the root is touched";

  EXPECT_EQ(rds::cleanup_stale_task_dirs(root.path(), {.min_age_seconds = 0, .now = kBase}), 0)
      << "young is in the future of this clock";
  if (!links) GTEST_SKIP() << kNoLinks;
  EXPECT_TRUE(zt_test::is_symlink_entry(root / "loop"));
  EXPECT_TRUE(zt_test::is_symlink_entry(root / "link-out"));
}

TEST(RunDirSweep, DefaultRetentionIsOneDay) {
  TempDir root;
  double now = p::now_epoch_seconds();
  fs::path old = make_task_dir(root / "old", now - 86400 - 120);
  fs::path recent = make_task_dir(root / "recent", now - 86400 + 3600);
  EXPECT_EQ(rds::DEFAULT_RETENTION_SECONDS, 86400);
  EXPECT_EQ(rds::cleanup_stale_task_dirs(root.path()), 1);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
}

// A run keeps its task directory's marker locked while it works in the directory (the
// directory may look a day old: re-marking an existing marker does not change the directory's
// time). The sweep leaves such a directory alone, and takes it once the run has let it go.
TEST(TaskDirSweep, ADirectoryInUseIsNeverSwept) {
  TempDir root;
  fs::path task = make_task_dir(root / "0123456789abcdef");
  const tds::CleanupOptions stale{.min_age_seconds = 0, .now = kBase + 1e6};
  {
    p::FileLock in_use = p::FileLock::acquire(task / ".ztr-task", 1.0, p::LockSharing::shared);
    EXPECT_FALSE(tds::cleanup_task_dir(root.path(), task, stale));
    EXPECT_EQ(rds::cleanup_stale_task_dirs(root.path(), {.min_age_seconds = 0, .now = kBase + 1e6}), 0);
    EXPECT_EQ(slurp(task / "t_input.json"), "{}") << "the run's archived input was swept";
  }
  EXPECT_TRUE(tds::cleanup_task_dir(root.path(), task, stale));
  EXPECT_FALSE(fs::exists(task));
}

// The same with a run in another process, which holds its directory as the driver does.
TEST(TaskDirSweep, ADirectoryHeldByARunInAnotherProcessIsNeverSwept) {
  TempDir root, signals;
  fs::path task = make_task_dir(root / "0123456789abcdef");
  zt_test::ProgramResult holder;
  std::thread run([&] {
    zt_test::ProgramOptions options;
    options.args = {p::path_text(task), p::path_text(signals.path())};
    holder = zt_test::run_program(zt_test::built_program("ztr_vellum/task_dir_holder"), options);
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(signals / "held") && holder.exit_code < 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool held = fs::exists(signals / "held");
  const std::int64_t removed_while_held = rds::cleanup_stale_task_dirs(root.path());
  const bool input_kept = fs::exists(task / "t_input.json");
  signals.write("release", "");
  run.join();
  ASSERT_TRUE(held) << holder.err;
  EXPECT_EQ(holder.exit_code, 0) << holder.err;
  EXPECT_EQ(removed_while_held, 0);
  EXPECT_TRUE(input_kept);
  EXPECT_EQ(slurp(task / ".ztr-task"), p::to_platform_text("ZTR\n"));
  // Let go: the directory, still a day old, goes with the next sweep.
  EXPECT_EQ(rds::cleanup_stale_task_dirs(root.path()), 1);
  EXPECT_FALSE(fs::exists(task));
}

// A run that waits for the lock while a sweep removes its directory makes the directory anew,
// and ends up holding the marker that stands in it.
TEST(TaskDirSweep, HoldingADirectoryASweepIsRemovingMakesItAnew) {
  TempDir root;
  fs::path task = make_task_dir(root / "0123456789abcdef");
  std::optional<p::FileLock> sweeping = p::FileLock::acquire(task / ".ztr-task");
  std::optional<p::FileLock> hold;
  std::thread run([&] { hold = tds::hold_task_dir(task); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the run reach the lock
  try {
    p::remove_tree_nofollow(task, ".ztr-task");
  } catch (const p::FileSystemError&) {
    // Windows: the marker goes when it is let go, the folder only afterwards (unless the run
    // has marked it anew by then).
    sweeping.reset();
    std::error_code ec;
    fs::remove(task, ec);
  }
  sweeping.reset();
  run.join();
  ASSERT_TRUE(hold.has_value());
  EXPECT_EQ(slurp(task / ".ztr-task"), p::to_platform_text("ZTR\n"));
  EXPECT_FALSE(p::FileLock::try_acquire(task / ".ztr-task").has_value())
      << "the run holds a marker that is not the one at its name";
  EXPECT_FALSE(tds::cleanup_task_dir(root.path(), task, {.min_age_seconds = 0, .now = kBase + 1e9}));
}
