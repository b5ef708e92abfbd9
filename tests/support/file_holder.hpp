#pragma once
// Another program that holds files open (tests/platform/file_holder.cpp), started by a test and
// waited for until it holds them: a test never guesses how long a program takes to start.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace zt_test {

struct FileHoldOptions {
  // The sharing the holder allows others on Windows: "none", "read", "read-write" or "all"
  // (read, write and delete); empty, the holder's own default (read and write).
  std::string sharing;
  // When set, the holder lets the files go by itself this long after it holds them (timed by
  // the holder, from its signal on), if release() has not come first.
  std::optional<int> hold_ms;
};

class FileHolder {
 public:
  // Holds each file (a "%p" in a name is the holder's process id). Returns once the holder holds
  // them all, or once it has ended without (it has its run's time-out to get there), which is a
  // test failure that says why.
  explicit FileHolder(const std::vector<std::filesystem::path>& files, const FileHoldOptions& options = {});
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  ~FileHolder() { release(); }

  // The holder's process id while it holds the files; 0 when it never held them.
  std::int64_t pid() const { return pid_; }
  // Why it does not hold them: its exit status and what it wrote, for a failure message.
  std::string failure() const;
  // Lets the files go once the holder has ended; its exit status.
  int release();
  // Waits until the holder has let the files go by itself (hold_ms); its exit status.
  int wait_for_end();

 private:
  TempDir signals_;
  std::thread run_;
  std::atomic<bool> ended_{false};
  ProgramResult result_;
  std::int64_t pid_ = 0;
};

}  // namespace zt_test
