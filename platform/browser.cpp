#include "platform/browser.hpp"

#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "platform/text.hpp"

namespace ztr_vellum::platform {

namespace {

bool acceptable_url(const std::string& url) {
  if (!starts_with_icase(url, "http://") && !starts_with_icase(url, "https://")) return false;
  // A NUL would cut the address short on its way to the program.
  return url.find('\0') == std::string::npos;
}

#ifndef _WIN32
std::vector<std::string> browser_command(const std::string& url) {
  const char* env = std::getenv("BROWSER");
  std::string entry = env ? env : "";
  entry = entry.substr(0, entry.find(':'));
  if (entry.empty()) {
#ifdef __APPLE__
    return {"open", url};
#else
    return {"xdg-open", url};
#endif
  }
  if (entry.find("%s") == std::string::npos) return {entry, url};
  std::vector<std::string> argv;
  std::size_t pos = 0;
  while (pos < entry.size()) {
    const std::size_t start = entry.find_first_not_of(" \t", pos);
    if (start == std::string::npos) break;
    std::size_t end = entry.find_first_of(" \t", start);
    if (end == std::string::npos) end = entry.size();
    std::string word = entry.substr(start, end - start);
    for (std::size_t at = word.find("%s"); at != std::string::npos;
         at = word.find("%s", at + url.size())) {
      word.replace(at, 2, url);
    }
    argv.push_back(std::move(word));
    pos = end;
  }
  return argv;
}
#endif

}  // namespace

bool open_browser(const std::string& url) {
  if (!acceptable_url(url)) return false;
#ifdef _WIN32
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.data(),
                                      static_cast<int>(url.size()), nullptr, 0);
  if (n <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, url.data(), static_cast<int>(url.size()),
                        wide.data(), n);
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
#else
  const std::vector<std::string> args = browser_command(url);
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
#endif
}

}  // namespace ztr_vellum::platform
