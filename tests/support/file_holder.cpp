#include "tests/support/file_holder.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/files.hpp"

namespace zt_test {

namespace fs = std::filesystem;

FileHolder::FileHolder(const std::vector<fs::path>& files, const FileHoldOptions& options) {
  std::vector<std::string> args;
  if (!options.sharing.empty()) args.insert(args.end(), {"--share", options.sharing});
  if (options.hold_ms) args.insert(args.end(), {"--hold-ms", std::to_string(*options.hold_ms)});
  args.push_back(ztr_vellum::platform::path_text(signals_.path()));
  for (const fs::path& file : files) args.push_back(ztr_vellum::platform::path_text(file));
  run_ = std::thread([this, args] {
    ProgramOptions run;
    run.args = args;
    result_ = run_program(built_program("tests/zt_file_holder"), run);
    ended_ = true;
  });
  // The signal is renamed into place whole, but may not be opened at the very moment of its
  // rename (Windows): it counts once its id can be read.
  for (;;) {
    const bool ended = ended_;
    const std::string held = slurp(signals_ / "held");
    if (!held.empty()) {
      pid_ = std::stoll(held);
      return;
    }
    if (ended) {
      ADD_FAILURE() << failure();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string FileHolder::failure() const {
  if (pid_ != 0) return "the holder holds the files";
  if (!ended_) return "the holder has not ended";
  return "the holder ended with " + std::to_string(result_.exit_code) +
         (result_.timed_out ? " (timed out)" : "") + " without holding the files: " + result_.err;
}

int FileHolder::release() {
  if (run_.joinable()) {
    signals_.write("release", "");
    run_.join();
  }
  return result_.exit_code;
}

int FileHolder::wait_for_end() {
  if (run_.joinable()) run_.join();
  return result_.exit_code;
}

}  // namespace zt_test
