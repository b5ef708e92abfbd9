#include "tests/support/run_program.hpp"

#include "platform/files.hpp"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.hpp"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifdef _WIN32
#include <algorithm>
#include <cwchar>
#include <memory>
#include <system_error>
#else
extern char** environ;
#endif

#ifdef _WIN32
namespace zt_test {

namespace {

std::wstring widen(const std::string& text, const char* what) {
  auto wide = ztr_vellum::platform::wide_from_utf8(text);
  if (!wide) {
    throw std::invalid_argument(std::string(what) +
                                " is not UTF-8 text: a Windows program cannot receive it");
  }
  return *wide;
}

std::string narrow(const std::wstring& text) { return ztr_vellum::platform::utf8_from_wide(text); }

std::string system_message(DWORD error) {
  return "[WinError " + std::to_string(error) + "] " +
         std::system_category().message(static_cast<int>(error));
}

std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
  // The program name is taken up to the next quote with no backslash rule at all; a Windows
  // path cannot hold a quote.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      throw std::invalid_argument("an argument holds a NUL character");
    }
    ztr_vellum::platform::append_command_line_argument(line, widen(arg, "an argument"));
  }
  return line;
}

// The name of an environment entry "NAME=value"; the hidden per-drive entries ("=C:=C:\x")
// start with "=", which belongs to their name.
std::wstring entry_name(const std::wstring& entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

bool same_name(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The inherited environment with the changes, sorted by name without regard to case or locale
// (the order Windows keeps), as a block of NUL-ended entries closed by one more NUL.
std::wstring environment_block(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::wstring> entries;
  if (LPWCH strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = strings; *p != L'\0'; p += std::wcslen(p) + 1) entries.emplace_back(p);
    ::FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : changes) {
    const std::wstring wide_name = widen(name, "an environment variable name");
    if (wide_name.empty() || wide_name.find(L'=') != std::wstring::npos ||
        wide_name.find(L'\0') != std::wstring::npos) {
      throw std::invalid_argument("not an environment variable name: " + name);
    }
    std::erase_if(entries, [&](const std::wstring& e) { return same_name(entry_name(e), wide_name); });
    if (value) {
      if (value->find('\0') != std::string::npos) {
        throw std::invalid_argument("the value of " + name + " holds a NUL character");
      }
      entries.push_back(wide_name + L"=" + widen(*value, "an environment value"));
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring na = entry_name(a), nb = entry_name(b);
    return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(),
                                  static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() {
    reset();
    return &h_;
  }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// A pipe end pumped by a thread of its own: read to its end, or written whole and closed.
// Shared with the thread, so that a thread that has to be abandoned keeps what it uses.
struct PipeJob {
  HANDLE pipe = nullptr;
  bool writing = false;
  std::string data;
  ~PipeJob() {
    if (pipe) ::CloseHandle(pipe);
  }
};

DWORD WINAPI pump(void* arg) {
  std::unique_ptr<std::shared_ptr<PipeJob>> holder(static_cast<std::shared_ptr<PipeJob>*>(arg));
  PipeJob& job = **holder;
  if (job.writing) {
    std::size_t done = 0;
    while (done < job.data.size()) {
      DWORD n = 0;
      const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(job.data.size() - done, 1 << 16));
      // Fails once the child has closed its standard input (or ended): the rest is not wanted.
      if (!::WriteFile(job.pipe, job.data.data() + done, piece, &n, nullptr)) break;
      done += n;
    }
    ::CloseHandle(job.pipe);  // the child reads end of file
    job.pipe = nullptr;
  } else {
    char buffer[65536];
    DWORD n = 0;
    // A zero-byte write by the child reads as a zero-byte success; only a failure (the last
    // writer has closed its end) ends the stream.
    while (::ReadFile(job.pipe, buffer, sizeof buffer, &n, nullptr)) {
      job.data.append(buffer, n);
    }
  }
  return 0;
}

struct Pump {
  std::shared_ptr<PipeJob> job = std::make_shared<PipeJob>();
  Handle thread;
  bool finished = false;

  void start() {
    auto* arg = new std::shared_ptr<PipeJob>(job);
    *thread.out() = ::CreateThread(nullptr, 0, pump, arg, 0, nullptr);
    if (!thread) {
      delete arg;
      throw std::runtime_error("cannot start a pipe thread: " + system_message(::GetLastError()));
    }
  }

  // Waits at most `ms` for the thread; then cancels its blocked call and gives it a moment.
  // A thread that still runs (a descendant of the child holds the pipe and neither reads nor
  // writes) is left behind with its job.
  bool finish(DWORD ms) {
    if (!thread) return finished = true;
    if (::WaitForSingleObject(thread.get(), ms) == WAIT_OBJECT_0) return finished = true;
    ::CancelSynchronousIo(thread.get());
    finished = ::WaitForSingleObject(thread.get(), 1000) == WAIT_OBJECT_0;
    return false;
  }
};

DWORD ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left, 0x7ffffffe));
}

// What a POSIX child killed by SIGKILL reports (128 + 9).
constexpr UINT kKilledExitCode = 137;

}  // namespace

ProgramResult run_program(const std::filesystem::path& program, const ProgramOptions& options) {
  std::error_code ec;
  const std::wstring application = std::filesystem::absolute(program, ec).make_preferred().wstring();
  std::wstring line = command_line(application, options.args);
  std::wstring environment = environment_block(options.env);
  std::wstring cwd;
  if (!options.cwd.empty()) cwd = std::filesystem::absolute(options.cwd, ec).make_preferred().wstring();

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle child_in, child_out, child_err;
  Pump in, out, err;
  auto make_pipe = [&](Handle& read_end, Handle& write_end, bool parent_reads) {
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &inheritable, 0)) {
      throw std::runtime_error("cannot create a pipe: " + system_message(::GetLastError()));
    }
    *read_end.out() = r;
    *write_end.out() = w;
    ::SetHandleInformation(parent_reads ? r : w, HANDLE_FLAG_INHERIT, 0);
  };
  {
    Handle r, w;
    make_pipe(r, w, true);
    out.job->pipe = r.release();
    *child_out.out() = w.release();
    make_pipe(r, w, true);
    err.job->pipe = r.release();
    *child_err.out() = w.release();
  }
  if (options.stdin_text) {
    Handle r, w;
    make_pipe(r, w, false);
    *child_in.out() = r.release();
    in.job->pipe = w.release();
    in.job->writing = true;
    in.job->data = *options.stdin_text;
  } else {
    *child_in.out() = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr);
    if (child_in.get() == INVALID_HANDLE_VALUE) child_in.release();
    if (!child_in) throw std::runtime_error("cannot open NUL: " + system_message(::GetLastError()));
  }

  // Only the three standard handles go to the child, whatever else this process holds open
  // as inheritable at the moment.
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
    throw std::runtime_error("cannot set up the handle list: " + system_message(::GetLastError()));
  }
  HANDLE inherited[3] = {child_in.get(), child_out.get(), child_err.get()};
  const bool listed = ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  inherited, sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = child_err.get();
  startup.lpAttributeList = listed ? list : nullptr;
  PROCESS_INFORMATION process{};
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                      (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL started = ::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        flags, environment.data(), cwd.empty() ? nullptr : cwd.c_str(),
                                        &startup.StartupInfo, &process);
  const DWORD start_error = ::GetLastError();
  ::DeleteProcThreadAttributeList(list);
  // The child has its own copies now; the pipes end when the child's copies close.
  child_in.reset();
  child_out.reset();
  child_err.reset();

  ProgramResult result;
  if (!started) {
    // As a POSIX child that cannot change directory (126) or cannot execute the program (127).
    const bool bad_cwd = !cwd.empty() && !std::filesystem::is_directory(options.cwd, ec);
    result.exit_code = bad_cwd ? 126 : 127;
    result.err = "cannot start " + narrow(application) + ": " + system_message(start_error);
    return result;
  }
  Handle process_handle(process.hProcess);
  Handle thread_handle(process.hThread);

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(options.timeout_seconds * 1000));
  if (in.job->data.empty()) {
    in.job.reset();  // an empty standard input: closed at once
  } else {
    in.start();
  }
  out.start();
  err.start();

  if (::WaitForSingleObject(process_handle.get(), ms_until(deadline)) != WAIT_OBJECT_0) {
    result.timed_out = true;
    ::TerminateProcess(process_handle.get(), kKilledExitCode);
    ::WaitForSingleObject(process_handle.get(), INFINITE);
  }
  // The pipes end once every holder has closed them: the child, and any program it started
  // that inherited them. Such a holder has until the deadline (a moment after a time-out).
  const DWORD grace = result.timed_out ? 2000 : 0;
  for (Pump* p : {&out, &err, &in}) {
    if (!p->job) continue;
    if (!p->finish(std::max(ms_until(deadline), grace))) result.timed_out = true;
  }
  if (out.finished) result.out = std::move(out.job->data);
  if (err.finished) result.err = std::move(err.job->data);

  DWORD code = 0;
  ::GetExitCodeProcess(process_handle.get(), &code);
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace zt_test
#endif
#ifndef _WIN32
namespace zt_test {

namespace {

// A pipe whose ends are closed on exec and lie above the standard descriptors, so that making
// them the child's standard ones always takes a real dup2 (which clears close-on-exec).
void make_pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  }
  for (int i = 0; i < 2; ++i) {
    if (ends[i] > 2) continue;
    const int moved = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw std::runtime_error(std::string("fcntl failed: ") + std::strerror(errno));
    ::close(ends[i]);
    ends[i] = moved;
  }
}

// The inherited environment with the changes, as "NAME=value" entries.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& change : changes) {
    const std::string& name = change.first;
    const std::optional<std::string>& value = change.second;
    if (name.empty() || name.find('=') != std::string::npos) {
      throw std::invalid_argument("not an environment variable name: " + name);
    }
    std::erase_if(entries, [&name](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    });
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Closes a descriptor once, on every way out.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

// The child is started with posix_spawn, never with a bare fork: this test process has threads
// (fake servers, their request threads) and a forked copy of it may only call what is safe
// after fork, which setenv and chdir are not. Everything the child needs (its environment, its
// working directory, its standard descriptors, default signal handling) is prepared here.
ProgramResult run_program(const std::filesystem::path& program, const ProgramOptions& options) {
  // Writing to a child that has closed its standard input must not end this process.
  ::signal(SIGPIPE, SIG_IGN);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  make_pipe(in_pipe);
  Fd child_in{in_pipe[0]}, in_end{in_pipe[1]};
  make_pipe(out_pipe);
  Fd out_end{out_pipe[0]}, child_out{out_pipe[1]};
  make_pipe(err_pipe);
  Fd err_end{err_pipe[0]}, child_err{err_pipe[1]};

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  for (const auto& a : options.args) argv_text.push_back(a);
  std::vector<char*> argv = pointers_to(argv_text);
  std::vector<std::string> env_text = child_environment(options.env);
  std::vector<char*> envp = pointers_to(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_in.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, child_out.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, child_err.fd, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // The child starts with no signal blocked and every signal's default action, whatever this
  // process has ignored (SIGPIPE above) or blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int spawn_error =
      ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  child_in.reset();
  child_out.reset();
  child_err.reset();

  if (spawn_error != 0) {
    // As a shell reports a child that cannot change directory (126) or cannot execute (127).
    ProgramResult failed;
    std::error_code ec;
    const bool bad_cwd = !options.cwd.empty() && !std::filesystem::is_directory(options.cwd, ec);
    failed.exit_code = bad_cwd ? 126 : 127;
    failed.err = "cannot start " + program.string() + ": " + std::strerror(spawn_error);
    return failed;
  }

  ProgramResult result;
  // Standard input is written from a thread-free loop together with the reads below.
  const std::string input = options.stdin_text.value_or("");
  std::size_t written = 0;
  if (input.empty()) in_end.reset();
  else ::fcntl(in_end.fd, F_SETFL, O_NONBLOCK);

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(options.timeout_seconds * 1000));
  while (out_end.fd >= 0 || err_end.fd >= 0) {
    std::vector<pollfd> fds;
    if (out_end.fd >= 0) fds.push_back({out_end.fd, POLLIN, 0});
    if (err_end.fd >= 0) fds.push_back({err_end.fd, POLLIN, 0});
    if (in_end.fd >= 0) fds.push_back({in_end.fd, POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_end.fd) {
        ssize_t w = ::write(in_end.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_end.reset();
        continue;
      }
      Fd& source = p.fd == out_end.fd ? out_end : err_end;
      char buf[65536];
      ssize_t r = ::read(p.fd, buf, sizeof buf);
      if (r > 0) {
        (&source == &out_end ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
        source.reset();
      }
    }
  }
  in_end.reset();
  out_end.reset();
  err_end.reset();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  return result;
}

}  // namespace zt_test
#endif

namespace zt_test {

std::filesystem::path built_program(const std::string& relative) {
  std::filesystem::path program = std::filesystem::path(ZT_BINARY_DIR) / relative;
#ifdef _WIN32
  if (!program.has_extension()) program += ".exe";
#endif
  return program;
}

std::vector<std::pair<std::string, std::optional<std::string>>> driver_environment(
    const std::filesystem::path& root, const std::string& service_url) {
  namespace zp = ztr_vellum::platform;
  return {{"ZT_AUTH_ROOT", zp::path_text(root / "auth")},
          {"ZT_CONFIG_DATA_ROOT", zp::path_text(root / "cfg")},
          {"ZT_LOG_ROOT", zp::path_text(root / "logs")},
          {"ZT_CONFIG_DIR", zp::path_text(root / "conf")},
          {"ZT_API_BASE_URL", service_url},
          {"ZT_TRANSLATOR_API_TIMEOUT", "10"},
          {"ZT_TRANSLATOR_MODEL", std::nullopt},
          {"ZT_MODULE_PATH", std::nullopt},
          {"BROWSER", std::nullopt}};
}

}  // namespace zt_test
