#include "tests/support/threads.hpp"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <filesystem>
#include <fstream>
#include <system_error>
#endif

namespace zt_test {

std::vector<ThreadName> thread_names() {
  std::vector<ThreadName> threads;
#ifdef _WIN32
  // GetThreadDescription is newer than the Windows version the build targets: looked up.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  GetDescription get_description = nullptr;
  if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
    get_description = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "GetThreadDescription")));
  }
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return threads;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != self) continue;
    ThreadName thread{std::to_string(entry.th32ThreadID), ""};
    HANDLE handle = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (handle != nullptr && get_description != nullptr) {
      PWSTR description = nullptr;
      if (SUCCEEDED(get_description(handle, &description)) && description != nullptr) {
        const int wide = static_cast<int>(::wcslen(description));
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, description, wide, nullptr, 0, nullptr, nullptr);
        thread.name.assign(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, description, wide, thread.name.data(), n, nullptr, nullptr);
        ::LocalFree(description);
      }
    }
    if (handle != nullptr) ::CloseHandle(handle);
    threads.push_back(std::move(thread));
  }
  ::CloseHandle(snapshot);
#else
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    ThreadName thread{task.path().filename().string(), ""};
    std::getline(comm, thread.name);
    threads.push_back(std::move(thread));
  }
#endif
  return threads;
}

std::string kept_thread_name(const std::string& name) {
#ifdef __linux__
  return name.substr(0, 15);
#else
  return name;
#endif
}

bool running_under_wine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace zt_test
