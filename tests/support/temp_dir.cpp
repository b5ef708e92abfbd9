#include "tests/support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace zt_test {

TempDir::TempDir(const std::string& prefix) {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << prefix << "-" << std::hex << gen();
    auto candidate = base / name.str();
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again first: tests may leave read-only directories behind.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec) && it->is_directory(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative,
                                     const std::string& bytes) const {
  auto target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void set_modification_time(const std::filesystem::path& path, double epoch_seconds) {
#ifdef _WIN32
  // The C runtime's utime, under std::filesystem::last_write_time, cannot open a directory.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot open " + path.string() + " to set its time");
  }
  // 100-ns ticks since 1601-01-01; whole seconds apart from the fraction, so that a time of
  // today keeps its sub-second digits.
  const double whole = std::floor(epoch_seconds);
  const std::int64_t ticks = (static_cast<std::int64_t>(whole) + 11644473600LL) * 10000000LL +
                             std::llround((epoch_seconds - whole) * 1e7);
  FILETIME time{static_cast<DWORD>(ticks & 0xffffffffLL), static_cast<DWORD>(ticks >> 32)};
  const BOOL ok = ::SetFileTime(handle, nullptr, nullptr, &time);
  ::CloseHandle(handle);
  if (!ok) throw std::runtime_error("cannot set the time of " + path.string());
#else
  const auto since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(epoch_seconds));
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(since_epoch)));
#endif
}

bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                  bool directory) {
#ifdef _WIN32
  constexpr DWORD kAllowUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const DWORD kind = directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  const std::filesystem::path to = std::filesystem::path(target).make_preferred();
  if (!::CreateSymbolicLinkW(link.c_str(), to.c_str(), kind | kAllowUnprivileged) &&
      ::GetLastError() == ERROR_INVALID_PARAMETER) {
    ::CreateSymbolicLinkW(link.c_str(), to.c_str(), kind);  // a Windows before the flag
  }
  return is_symlink_entry(link);
#else
  std::error_code ec;
  if (directory) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  return !ec;
#endif
}

bool is_symlink_entry(const std::filesystem::path& path) {
#ifdef _WIN32
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
#endif
}

}  // namespace zt_test
