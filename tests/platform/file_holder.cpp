// Another program that keeps files open, for the tests of replacements:
//
//   file_holder <signal dir> <file>...
//     opens each file (created when missing; a "%p" in its name is this process's id) for
//     reading and writing, on Windows with read and write sharing only, as a reader that does
//     not allow deletion opens it: the file can be neither removed nor renamed over while it is
//     held. Writes its process id into "<signal dir>/held" once every file is open, and lets them
//     go when "<signal dir>/release" appears (or after a minute).
// Exits 0, 1 on a failure, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/long_path.hpp"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace p = ztr_vellum::platform;

// Opens the file and leaves it open until the process ends; false when it cannot.
bool hold(const fs::path& file) {
#ifdef _WIN32
  return CreateFileW(p::system_path(file).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr) != INVALID_HANDLE_VALUE;
#else
  return ::open(file.c_str(), O_RDWR | O_CREAT, 0644) >= 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: file_holder <signal dir> <file>...\n");
    return 2;
  }
  const std::string pid = std::to_string(p::process_id());
  const fs::path signals = p::path_from_utf8(argv[1]);
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    for (std::size_t at = name.find("%p"); at != std::string::npos; at = name.find("%p", at + pid.size())) {
      name.replace(at, 2, pid);
    }
    if (!hold(p::path_from_utf8(name))) {
      std::fprintf(stderr, "cannot hold %s\n", name.c_str());
      return 1;
    }
  }
  try {
    p::write_file(signals / "held.tmp", pid);
    fs::rename(signals / "held.tmp", signals / "held");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(signals / "release") &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
