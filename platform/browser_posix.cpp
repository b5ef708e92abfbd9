// The browser opener elsewhere than on Windows: $BROWSER or the desktop's opener, started with
// posix_spawnp.
#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/browser_os.hpp"

extern char** environ;

namespace ztr_vellum::platform::browser_os {

const char kAlternatives = ':';

std::vector<std::string> entry_words(const std::string& entry) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < entry.size()) {
    const std::size_t start = entry.find_first_not_of(" \t", pos);
    if (start == std::string::npos) break;
    std::size_t end = entry.find_first_of(" \t", start);
    if (end == std::string::npos) end = entry.size();
    words.push_back(entry.substr(start, end - start));
    pos = end;
  }
  return words;
}

std::string entry_program(const std::string& entry) { return entry; }

bool start_program(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return false;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return false;
  }
  // The browser must not read the answers meant for this program, nor write into its output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Its own process group: a Ctrl-C meant for this program does not close the browser.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return false;
  // Reap the child when it ends so that no zombie stays behind; nobody waits for this thread.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the child becomes a zombie until this process ends; it was started anyway.
  }
  return true;
}

bool open_with_system(const std::string& url) {
#ifdef __APPLE__
  return start_program({"open", url});
#else
  return start_program({"xdg-open", url});
#endif
}

}  // namespace ztr_vellum::platform::browser_os
#endif
