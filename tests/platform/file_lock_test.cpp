#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "tests/support/temp_dir.hpp"

namespace p = ztr_vellum::platform;
using zt_test::TempDir;

TEST(FileLock, ExcludesAnotherHolderUntilReleased) {
  TempDir dir;
  auto path = p::FileLock::sibling_of(dir / "settings.json");
  EXPECT_EQ(path.filename().string(), "settings.json.lock");

  auto first = p::FileLock::acquire(path);
  EXPECT_TRUE(first.held());
  EXPECT_FALSE(p::FileLock::try_acquire(path).has_value());
  EXPECT_THROW(p::FileLock::acquire(path, 0.05), p::FileSystemError);

  p::FileLock moved = std::move(first);
  EXPECT_FALSE(first.held());
  EXPECT_FALSE(p::FileLock::try_acquire(path).has_value());
  moved.release();
  auto again = p::FileLock::try_acquire(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->held());
}

// Shared holders (runs in one directory) never keep each other out; an exclusive one (the
// sweep) is kept out by any of them and keeps every shared one out.
TEST(FileLock, SharedHoldersExcludeOnlyAnExclusiveOne) {
  TempDir dir;
  const auto path = dir / ".marker";
  auto first = p::FileLock::acquire(path, 1.0, p::LockSharing::shared);
  auto second = p::FileLock::try_acquire(path, false, p::LockSharing::shared);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(p::FileLock::try_acquire(path, false).has_value());
  first.release();
  EXPECT_FALSE(p::FileLock::try_acquire(path, false).has_value());
  second.reset();
  auto alone = p::FileLock::try_acquire(path, false);
  ASSERT_TRUE(alone.has_value());
  EXPECT_FALSE(p::FileLock::try_acquire(path, false, p::LockSharing::shared).has_value());
  EXPECT_THROW(p::FileLock::acquire(path, 0.05, p::LockSharing::shared), p::FileSystemError);
}

// A lock that cannot be had at all is none, for a writer that goes on without it; one that
// another holder keeps is still waited for, and a wait that runs out is an error.
TEST(FileLock, ALockFileThatCannotBeOpenedIsNoLock) {
  TempDir dir;
  std::filesystem::create_directories(dir / "taken.lock");  // stands where the lock file belongs
  EXPECT_FALSE(p::FileLock::acquire_if_possible(dir / "taken.lock", 1.0).has_value());
  EXPECT_FALSE(p::FileLock::acquire_if_possible(dir / "none.lock", 1.0, false).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "none.lock"));

  auto held = p::FileLock::acquire(dir / "free.lock");
  EXPECT_THROW(p::FileLock::acquire_if_possible(dir / "free.lock", 0.05), p::FileSystemError);
  held.release();
  auto mine = p::FileLock::acquire_if_possible(dir / "free.lock", 1.0, false);
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE(mine->held());
}

TEST(FileLock, MissingFileWithoutCreateIsNotFound) {
  TempDir dir;
  EXPECT_THROW(p::FileLock::try_acquire(dir / ".marker", false), p::FileNotFoundError);
  EXPECT_FALSE(std::filesystem::exists(dir / ".marker"));
}

TEST(FileLock, SerialisesReadChangeWriteAcrossThreads) {
  TempDir dir;
  auto path = dir / "count.lock";
  int counter = 0;  // guarded by the file lock only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto lock = p::FileLock::acquire(path);
        if (inside.fetch_add(1) != 0) overlap = true;
        int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, 800);
}
