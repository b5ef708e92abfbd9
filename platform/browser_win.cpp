// The browser opener on Windows: $BROWSER started with CreateProcessW (a batch file through
// cmd.exe), or the shell's opener, ShellExecuteW.
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <objbase.h>

#include <cwctype>

#include "platform/browser.hpp"
#include "platform/browser_os.hpp"
#include "platform/files.hpp"
#include "platform/wide_text.hpp"

namespace ztr_vellum::platform::browser_os {

namespace {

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

bool is_batch_file(const std::wstring& file) {
  const std::size_t dot = file.find_last_of(L'.');
  if (dot == std::wstring::npos || file.find_first_of(L"\\/", dot) != std::wstring::npos) return false;
  std::wstring ext = file.substr(dot);
  for (wchar_t& c : ext) c = static_cast<wchar_t>(std::towlower(c));
  return ext == L".bat" || ext == L".cmd";
}

// The system's own cmd.exe, never one from PATH or the current directory.
std::wstring command_interpreter() {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(dir, n) + L"\\cmd.exe";
}

// Starts `file` with the command line `line` without waiting for it. Its standard input and
// output are the null device, its errors go where ours go, and it runs in a process group of its
// own so that a Ctrl-C meant for this program does not close the browser.
bool start_process(const std::wstring& file, const std::wstring& line) {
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

}  // namespace

const char kAlternatives = ';';

std::vector<std::string> entry_words(const std::string& entry) {
  return detail::windows_command_words(entry);
}

std::string entry_program(const std::string& entry) {
  if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') {
    return entry.substr(1, entry.size() - 2);
  }
  return entry;
}

bool start_program(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return false;
  const std::wstring file = program_file(wide_text(args[0]));
  if (file.empty()) return false;
  for (const auto& a : args) {
    if (!a.empty() && wide_text(a).empty()) return false;  // not valid UTF-8
  }
  if (is_batch_file(file)) {
    // cmd.exe starts whether the batch file is there or not: a missing one starts no browser, and
    // the next alternative gets its turn.
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return false;
    }
    // cmd.exe reads the line by rules of its own ("&", "|", "%" and the like), which the
    // arguments are quoted and escaped for.
    const std::wstring interpreter = command_interpreter();
    const auto text = detail::batch_command_text(utf8_from_wide(file),
                                                 std::vector<std::string>(args.begin() + 1, args.end()));
    if (interpreter.empty() || !text) return false;
    return start_process(interpreter, L"cmd.exe /d /e:on /v:off /s /c " + wide_text(*text));
  }
  std::wstring line;
  for (const auto& a : args) append_command_line_argument(line, wide_text(a));
  return start_process(file, line);
}

bool open_with_system(const std::string& url) {
  const std::wstring wide = wide_text(url);
  if (wide.empty()) return false;
  // The shell may hand the address to a COM handler: the thread needs COM, as the shell asks.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  return result > 32;
}

}  // namespace ztr_vellum::platform::browser_os
#endif
