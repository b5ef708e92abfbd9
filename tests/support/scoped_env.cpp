#include "tests/support/scoped_env.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.hpp"

#include <stdexcept>
#include <vector>
#endif

namespace zt_test {

namespace {

#ifdef _WIN32
std::wstring widen(const std::string& text) {
  auto wide = ztr_vellum::platform::wide_from_utf8(text);
  if (!wide) throw std::invalid_argument("an environment name or value that is not UTF-8 text");
  return *wide;
}

std::string narrow(const std::wstring& text) { return ztr_vellum::platform::utf8_from_wide(text); }

// The process environment proper (what CreateProcessW hands on to a child), which, unlike the
// C runtime's copy, can hold an empty value.
std::optional<std::string> current_value(const std::string& name) {
  const std::wstring wide_name = widen(name);
  std::vector<wchar_t> buffer(256);
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                              static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) return narrow(std::wstring(buffer.data(), n));
    buffer.resize(n);
  }
}

// Both copies of the environment change: the C runtime's, which the platform layer reads
// (_wgetenv), and the process's own, which child processes inherit. The C runtime cannot hold
// an empty value (_wputenv_s with "" removes the variable), so an empty value reads as unset in
// this process while a child still receives it empty, as a POSIX child would.
void put(const std::string& name, const std::optional<std::string>& value) {
  const std::wstring wide_name = widen(name);
  const std::wstring wide_value = value ? widen(*value) : std::wstring();
  if (::_wputenv_s(wide_name.c_str(), wide_value.c_str()) != 0) {
    throw std::runtime_error("cannot set the environment variable " + name);
  }
  if (!::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr) &&
      value) {
    throw std::runtime_error("cannot set the environment variable " + name);
  }
}
#else
std::optional<std::string> current_value(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  return old ? std::optional<std::string>(old) : std::nullopt;
}

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
#endif

}  // namespace

ScopedEnv::ScopedEnv(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
  for (const auto& [name, value] : values) {
    if (value) set(name, *value); else unset(name);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    try {
      put(it->first, it->second);
    } catch (...) {
      // A destructor must not throw; the value was read from the environment, so it fits.
    }
  }
}

void ScopedEnv::remember(const std::string& name) { saved_.emplace_back(name, current_value(name)); }

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  put(name, value);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  put(name, std::nullopt);
}

}  // namespace zt_test
