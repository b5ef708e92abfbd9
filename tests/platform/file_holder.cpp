// Another program that keeps files open, for the tests of replacements and of brief holds:
//
//   file_holder [--share none|read|read-write|all] [--hold-ms N] <signal dir> <file>...
//     opens each file (created when missing; a "%p" in its name is this process's id) for
//     reading and writing, on Windows with the sharing given: by default read and write sharing,
//     as a reader that does not allow deletion opens it (the file can be neither removed nor
//     renamed over while it is held); "none" as a program that keeps a file to itself, "read" as
//     a reader that lets nobody write, "all" as one that lets it be deleted too. Writes its process
//     id into "<signal dir>/held" once every file is open, and lets them go when
//     "<signal dir>/release" appears, after N ms of holding when --hold-ms is given (measured here,
//     from the signal on), or after a minute.
// Exits 0, 1 on a failure, 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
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

// The sharing that the holder allows others, as Windows names it (ignored elsewhere).
enum class Sharing { none, read, read_write, all };

bool sharing_named(std::string_view name, Sharing* sharing) {
  if (name == "none") *sharing = Sharing::none;
  else if (name == "read") *sharing = Sharing::read;
  else if (name == "read-write") *sharing = Sharing::read_write;
  else if (name == "all") *sharing = Sharing::all;
  else return false;
  return true;
}

// Opens the file and leaves it open until the process ends; false when it cannot.
bool hold(const fs::path& file, Sharing sharing) {
#ifdef _WIN32
  DWORD share = 0;
  switch (sharing) {
    case Sharing::none: break;
    case Sharing::read: share = FILE_SHARE_READ; break;
    case Sharing::read_write: share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    case Sharing::all: share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE; break;
  }
  return CreateFileW(p::system_path(file).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr) != INVALID_HANDLE_VALUE;
#else
  (void)sharing;
  return ::open(file.c_str(), O_RDWR | O_CREAT, 0644) >= 0;
#endif
}

int usage() {
  std::fprintf(stderr, "usage: file_holder [--share none|read|read-write|all] [--hold-ms N] <signal dir> <file>...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Sharing sharing = Sharing::read_write;
  std::chrono::milliseconds hold_time = std::chrono::minutes(1);
  int first = 1;
  for (; first + 1 < argc && std::string_view(argv[first]).starts_with("--"); first += 2) {
    const std::string_view option = argv[first];
    const char* value = argv[first + 1];
    if (option == "--share") {
      if (!sharing_named(value, &sharing)) return usage();
    } else if (option == "--hold-ms") {
      char* end = nullptr;
      const long long ms = std::strtoll(value, &end, 10);
      if (end == value || *end != '\0' || ms < 0) return usage();
      hold_time = std::chrono::milliseconds(ms);
    } else {
      return usage();
    }
  }
  if (argc - first < 2) return usage();
  const std::string pid = std::to_string(p::process_id());
  const fs::path signals = p::path_from_utf8(argv[first]);
  for (int i = first + 1; i < argc; ++i) {
    std::string name = argv[i];
    for (std::size_t at = name.find("%p"); at != std::string::npos; at = name.find("%p", at + pid.size())) {
      name.replace(at, 2, pid);
    }
    if (!hold(p::path_from_utf8(name), sharing)) {
      std::fprintf(stderr, "cannot hold %s\n", name.c_str());
      return 1;
    }
  }
  try {
    // Renamed into place whole: a reader that can open it finds the whole id.
    p::write_file(signals / "held.tmp", pid);
    fs::rename(signals / "held.tmp", signals / "held");
    const auto give_up = std::chrono::steady_clock::now() + hold_time;
    while (!fs::exists(signals / "release") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
