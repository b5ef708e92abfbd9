// Plays a run in another process that works in a task directory, for the sweep's tests.
//
//   task_dir_holder <task dir> <signal dir>
//     holds the task directory as a run does, writes "<signal dir>/held" once it holds it, and
//     lets it go when "<signal dir>/release" appears (or after a minute).
// Exits 0, 1 on a failure, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>

#include "platform/files.hpp"
#include "ztr_vellum/task_dir_sweep.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  namespace p = ztr_vellum::platform;
  if (argc != 3) {
    std::fprintf(stderr, "usage: task_dir_holder <task dir> <signal dir>\n");
    return 2;
  }
  try {
    const fs::path task_dir = p::path_from_utf8(argv[1]);
    const fs::path signals = p::path_from_utf8(argv[2]);
    p::FileLock hold = ztr_vellum::task_dir_sweep::hold_task_dir(task_dir);
    p::write_file(signals / "held", "held");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(signals / "release") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
