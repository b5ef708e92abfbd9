#include "platform/browser.hpp"

#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <objbase.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/wide_text.hpp"

namespace ztr_vellum::platform {

namespace {

bool acceptable_url(const std::string& url) {
  if (!starts_with_icase(url, "http://") && !starts_with_icase(url, "https://")) return false;
  // A NUL would cut the address short on its way to the program.
  return url.find('\0') == std::string::npos;
}

// The program named by $BROWSER and its arguments; empty when the setting is absent or empty.
// The setting may list alternatives separated by the system's path-list separator (":", ";" on
// Windows where ":" follows drive letters); the first one is used.
std::vector<std::string> browser_setting_command(const std::string& url) {
#ifdef _WIN32
  constexpr char kAlternatives = ';';
#else
  constexpr char kAlternatives = ':';
#endif
  std::string entry = environment_value("BROWSER").value_or("");
  entry = entry.substr(0, entry.find(kAlternatives));
  if (entry.empty()) return {};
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

#ifdef _WIN32
std::wstring wide_text(const std::string& text) { return wide_from_utf8(text).value_or(std::wstring()); }

// The program file of the setting: a name with a directory part as it is, a bare name looked up
// on PATH only (never in the current directory, where a downloaded file could wait).
std::wstring program_file(const std::wstring& name) {
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  const std::wstring path = wide_text(environment_value("PATH").value_or(""));
  if (path.empty()) return {};
  std::wstring found(32768, L'\0');
  const DWORD n = ::SearchPathW(path.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                found.data(), nullptr);
  if (n == 0 || n >= found.size()) return {};
  found.resize(n);
  return found;
}

// Starts the program of the setting without waiting for it. Its standard input and output are
// the null device, its errors go where ours go, and it runs in a process group of its own so
// that a Ctrl-C meant for this program does not close the browser.
bool start_setting_program(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return false;
  const std::wstring file = program_file(wide_text(args[0]));
  if (file.empty()) return false;
  std::wstring line;
  for (const auto& a : args) {
    const std::wstring w = wide_text(a);
    if (w.empty() && !a.empty()) return false;  // not valid UTF-8
    append_command_line_argument(line, w);
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr);
  HANDLE out = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                             0, nullptr);
  HANDLE err = nullptr;
  HANDLE own_err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (own_err != nullptr && own_err != INVALID_HANDLE_VALUE) {
    ::DuplicateHandle(::GetCurrentProcess(), own_err, ::GetCurrentProcess(), &err, 0, TRUE, DUPLICATE_SAME_ACCESS);
  }
  bool started = false;
  if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE) {
    // Only these handles reach the browser, not whatever else this program has open.
    HANDLE handles[3] = {in, out, err};
    const DWORD handle_count = err ? 3 : 2;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
      if (::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                      handle_count * sizeof(HANDLE), nullptr, nullptr)) {
        STARTUPINFOEXW info{};
        info.StartupInfo.cb = sizeof info;
        info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        info.StartupInfo.hStdInput = in;
        info.StartupInfo.hStdOutput = out;
        info.StartupInfo.hStdError = err ? err : out;
        info.lpAttributeList = attributes;
        PROCESS_INFORMATION process{};
        std::wstring mutable_line = line;
        started = ::CreateProcessW(file.c_str(), mutable_line.data(), nullptr, nullptr, TRUE,
                                   EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP |
                                       CREATE_UNICODE_ENVIRONMENT,
                                   nullptr, nullptr, &info.StartupInfo, &process) != 0;
        if (started) {
          ::CloseHandle(process.hThread);
          ::CloseHandle(process.hProcess);
        }
      }
      ::DeleteProcThreadAttributeList(attributes);
    }
  }
  if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
  if (err) ::CloseHandle(err);
  return started;
}
#else
std::vector<std::string> browser_command(const std::string& url) {
  std::vector<std::string> argv = browser_setting_command(url);
  if (!argv.empty()) return argv;
#ifdef __APPLE__
  return {"open", url};
#else
  return {"xdg-open", url};
#endif
}
#endif

}  // namespace

bool open_browser(const std::string& url) {
  if (!acceptable_url(url)) return false;
#ifdef _WIN32
  // A browser named in the setting wins over the system's default, as on other systems.
  if (const auto args = browser_setting_command(url); !args.empty()) return start_setting_program(args);
  const std::wstring wide = wide_text(url);
  if (wide.empty()) return false;
  // The shell may hand the address to a COM handler: the thread needs COM, as the shell asks.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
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
