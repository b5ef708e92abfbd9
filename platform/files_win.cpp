// Files and paths over the Windows API (wide-character calls, UTF-8 at the boundary).
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/files_os.hpp"
#include "platform/long_path.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::platform {

using files_os::quoted;

namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string os_reason(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    text = narrow(std::wstring_view(buffer, n));
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

// The system errors that the C runtime (and so every other tool on the system) reads as "no
// such file or directory": a missing drive or network share is a missing file too.
bool is_missing_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void fail_os(DWORD code, const std::string& what) {
  std::string message = os_reason(code) + ": " + what;
  if (is_missing_error(code)) throw FileNotFoundError(message);
  throw FileSystemError(message);
}

// The longest path the system takes, in UTF-16 units (its extended form).
constexpr std::size_t kLongestPath = 32767;

// Writes all bytes to an open handle; returns 0 or the error code.
DWORD write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return GetLastError();
    bytes.remove_prefix(written);
  }
  return 0;
}

// Another program may hold a file for a moment: a virus scanner opening a file just written, the
// CAD program closing its export, the token file's other user. What such a hold gives (a sharing
// or a lock violation, or the refusal to open a file that waits for its deletion) is tried again
// for up to this long before it counts, on a read, an in-place save, a new file's open and a move.
// The replacement of a file by a rename has its own, shorter rule for its target (rename_over).
constexpr std::chrono::milliseconds kBriefHold{3000};

// The status of the system call that failed last in this thread, which tells a file waiting for
// its deletion from a real refusal (both are "access denied" to the program). Found before any
// call can fail, so that looking it up never overwrites a status still to be read.
using LastStatusCall = LONG(WINAPI*)();
const LastStatusCall last_nt_status = reinterpret_cast<LastStatusCall>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));
constexpr LONG kStatusDeletePending = static_cast<LONG>(0xC0000056);

// A call's failure: its error code (0 for none), and whether another program's hold gave it.
struct Failure {
  DWORD code = 0;
  bool held = false;
};

// The failure of the call that has just failed in this thread.
Failure last_failure() {
  const DWORD code = GetLastError();
  const bool pending_delete = code == ERROR_ACCESS_DENIED && last_nt_status != nullptr &&
                              last_nt_status() == kStatusDeletePending;
  return {code, code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || pending_delete};
}

// Files by their system path, shared by the threads of the process.
class FileSet {
 public:
  bool contains(const std::wstring& file) {
    const std::lock_guard<std::mutex> guard(mutex_);
    return files_.count(file) != 0;
  }
  void mark(const std::wstring& file, bool in) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (in) files_.insert(file);
    else files_.erase(file);
  }

 private:
  std::mutex mutex_;
  std::set<std::wstring> files_;
};

// The files (by their system path) whose hold outlasted the retries: a program that keeps a file
// to itself would otherwise cost every later look at it the whole wait (the token store reads a
// file again several times before it counts as unreadable). They are tried once, until an
// operation on them goes through or fails for another reason.
FileSet long_held_files;

// Makes `attempt` (which gives its Failure, code 0 when it succeeded) on `file` again while
// another program's hold makes it fail, for kBriefHold from the first such failure on, with
// pauses from 10 ms growing to 100 ms; once only for a file whose hold outlasted that before. The
// code of the failure that counts, or 0.
template <typename Attempt>
DWORD retrying_brief_holds(const fs::path& file, Attempt&& attempt) {
  using Clock = std::chrono::steady_clock;
  const bool held_before = long_held_files.contains(file.native());
  std::optional<Clock::time_point> give_up;
  std::chrono::milliseconds pause{10};
  for (;;) {
    const Failure failure = attempt();
    if (!failure.held) {
      if (held_before) long_held_files.mark(file.native(), false);
      return failure.code;
    }
    const Clock::time_point now = Clock::now();
    if (!give_up) give_up = now + kBriefHold;
    if (held_before || now >= *give_up) {
      long_held_files.mark(file.native(), true);
      return failure.code;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, *give_up - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace

namespace files_os {

namespace {

// Opens the file for writing (readers may share it) as `disposition` says, waiting out another
// program's brief hold; 0 or the error code.
DWORD open_writable(const fs::path& path, DWORD disposition, HANDLE* handle) {
  const fs::path api_path = system_path(path);
  return retrying_brief_holds(api_path, [&] {
    *handle = CreateFileW(api_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    return *handle == INVALID_HANDLE_VALUE ? last_failure() : Failure{};
  });
}

// Moves the open file's position to `offset`.
void seek_to(HANDLE handle, std::uint64_t offset, const fs::path& path) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) fail_os(GetLastError(), quoted(path));
}

}  // namespace

FileHandle open_for_writing(const fs::path& path, bool exclusive, const fs::path* shown) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD code = open_writable(path, exclusive ? CREATE_NEW : CREATE_ALWAYS, &handle);
  if (exclusive && (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)) throw TemporaryInUse();
  if (code != 0) fail_os(code, quoted(shown != nullptr ? *shown : path));
  return reinterpret_cast<FileHandle>(handle);
}

FileHandle open_in_place(const fs::path& path) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (DWORD code = open_writable(path, OPEN_ALWAYS, &handle)) fail_os(code, quoted(path));
  return reinterpret_cast<FileHandle>(handle);
}

std::optional<std::uint64_t> file_length(FileHandle file, const fs::path& path) {
  const HANDLE handle = reinterpret_cast<HANDLE>(file);
  if (GetFileType(handle) != FILE_TYPE_DISK) return std::nullopt;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle, &size)) fail_os(GetLastError(), quoted(path));
  return static_cast<std::uint64_t>(size.QuadPart);
}

void write_bytes_at(FileHandle file, std::string_view bytes, std::uint64_t offset, const fs::path& path) {
  seek_to(reinterpret_cast<HANDLE>(file), offset, path);
  write_bytes(file, bytes, path);
}

void set_file_length(FileHandle file, std::uint64_t length, const fs::path& path) {
  const HANDLE handle = reinterpret_cast<HANDLE>(file);
  seek_to(handle, length, path);
  if (!SetEndOfFile(handle)) fail_os(GetLastError(), quoted(path));
}

void take_permissions(FileHandle file, const fs::path& earlier, const fs::path& shown) {
  const DWORD attributes = GetFileAttributesW(system_path(earlier).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
  // A read-only file refuses to be replaced (as it refuses a write in place): that attribute is
  // not carried over, and the rename reports it.
  const DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  if (kept == 0) return;
  FILE_BASIC_INFO info{};  // times of 0 stay as they are
  info.FileAttributes = kept | FILE_ATTRIBUTE_ARCHIVE;
  if (!SetFileInformationByHandle(reinterpret_cast<HANDLE>(file), FileBasicInfo, &info, sizeof info)) {
    fail_os(GetLastError(), quoted(shown));
  }
}

void write_bytes(FileHandle file, std::string_view bytes, const fs::path& path) {
  if (DWORD error = write_all(reinterpret_cast<HANDLE>(file), bytes)) fail_os(error, quoted(path));
}

void close_file(FileHandle file, bool sync, const fs::path& path) {
  const HANDLE handle = reinterpret_cast<HANDLE>(file);
  DWORD error = 0;
  if (sync && !FlushFileBuffers(handle)) error = GetLastError();
  CloseHandle(handle);
  if (error != 0) fail_os(error, quoted(path));
}

void remove_file_quietly(const fs::path& path) noexcept {
  try {
    DeleteFileW(system_path(path).c_str());
  } catch (...) {
  }
}

int list_names(const fs::path& directory, std::vector<fs::path>& names) {
  WIN32_FIND_DATAW data{};
  const fs::path pattern = directory / L"*";
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND ? 0 : static_cast<int>(code);  // an empty drive
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") names.emplace_back(name);
  } while (FindNextFileW(find, &data));
  const DWORD code = GetLastError();
  FindClose(find);
  return code == ERROR_NO_MORE_FILES ? 0 : static_cast<int>(code);
}

namespace {

// The renames that waited for a reader, and the targets that failed their retries: a reader
// that holds a target without delete sharing (a program that keeps a status file open) would
// otherwise cost every later write the whole retry. Keyed by the target's system path.
std::atomic<std::uint64_t> rename_waits{0};
FileSet held_targets;

bool is_hold_error(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

}  // namespace

void rename_over(const fs::path& temporary, const fs::path& target, bool sync, const fs::path* shown) {
  // Another process (a virus scanner, the panel reading the file) may hold the target open for
  // a moment; try again briefly before giving up. A target that did not come free in that time
  // is held for longer: it gets one try per write, until a write reaches it again. Shorter than
  // the brief holds' rule (kBriefHold) of the other operations: status files are replaced at
  // every stage of a run, and a panel's read of one ends in far less; and every refusal counts as
  // a hold here, the target's "access denied" of an open file included.
  constexpr int kAttempts = 10;
  const fs::path from = system_path(temporary);
  const fs::path to = system_path(target);
  const bool held = held_targets.contains(to.native());
  DWORD code = 0;
  for (int attempt = 0; attempt < (held ? 1 : kAttempts); ++attempt) {
    if (attempt > 0) {
      rename_waits.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (MoveFileExW(from.c_str(), to.c_str(),
                    MOVEFILE_REPLACE_EXISTING | (sync ? MOVEFILE_WRITE_THROUGH : 0))) {
      if (held) held_targets.mark(to.native(), false);
      return;
    }
    code = GetLastError();
    if (!is_hold_error(code)) break;
  }
  if (!held && is_hold_error(code)) held_targets.mark(to.native(), true);
  DeleteFileW(from.c_str());
  fail_os(code, shown != nullptr ? quoted(*shown) : quoted(temporary) + " -> " + quoted(target));
}

// The name of the open file as the system names it (links and junctions resolved, the letter
// case of the disk), in the ordinary form; nullopt with *error set when the system cannot tell.
// The system gives the size it needs, or (Wine) only says that the buffer is too small: it grows
// until the name fits.
std::optional<std::wstring> final_name(HANDLE handle, DWORD* error) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n > 0 && n < buffer.size()) {
      buffer.resize(n);
      return without_extended_prefix(buffer);
    }
    const DWORD code = n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    const bool too_small = n >= buffer.size() || code == ERROR_MORE_DATA || code == ERROR_INSUFFICIENT_BUFFER;
    if (!too_small || buffer.size() > kLongestPath) {
      *error = code;
      return std::nullopt;
    }
    buffer.assign(n >= buffer.size() ? static_cast<std::size_t>(n) + 1 : buffer.size() * 2, L'\0');
  }
}

// The path with the links and junctions of its longest existing part resolved, as the system
// names that part (std::filesystem sees no links under MinGW), and the rest appended as written;
// `normal` is already without "." / ".." (Windows resolves them by the text) and without a
// trailing separator. A part that the system cannot name at its length (Wine names nothing
// longer than 260 characters) is kept as written too, the part above it named instead. nullopt
// with *error set when a part exists but cannot be examined.
std::optional<fs::path> final_path(const fs::path& normal, DWORD* error) {
  fs::path prefix = normal;
  fs::path tail;
  for (;;) {
    HANDLE handle = CreateFileW(system_path(prefix).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    DWORD code = 0;
    if (handle != INVALID_HANDLE_VALUE) {
      std::optional<std::wstring> name = final_name(handle, &code);
      CloseHandle(handle);
      if (name) {
        fs::path resolved(*name);
        return tail.empty() ? resolved : resolved / tail;
      }
      if (code != ERROR_MORE_DATA) {
        *error = code;
        return std::nullopt;
      }
    } else {
      code = GetLastError();
      if (!is_missing_error(code)) {
        *error = code;
        return std::nullopt;
      }
    }
    const fs::path parent = prefix.parent_path();
    if (parent == prefix || prefix.filename().empty()) return normal;  // nothing exists
    tail = tail.empty() ? prefix.filename() : prefix.filename() / tail;
    prefix = parent;
  }
}

fs::path resolve_links(const fs::path& absolute, const fs::path& given, bool strict) {
  fs::path normal = absolute.lexically_normal();
  if (normal.filename().empty() && normal != normal.root_path()) normal = normal.parent_path();
  DWORD error = 0;
  if (auto resolved = final_path(normal, &error)) return *resolved;
  if (strict) fail_os(error, quoted(given));
  return normal;
}

}  // namespace files_os

std::string to_platform_text(std::string text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

std::optional<std::string> environment_value(std::string_view name) {
  std::wstring wide_name = widen(name);
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr) return std::nullopt;
  return narrow(value);
}

fs::path home_directory() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    auto value = environment_value(name);
    if (value && !value->empty()) return path_from_utf8(*value);
  }
  auto drive = environment_value("HOMEDRIVE");
  auto rest = environment_value("HOMEPATH");
  if (drive && rest && !rest->empty()) return path_from_utf8(*drive + *rest);
  throw FileSystemError("Cannot determine the home directory: USERPROFILE is not set");
}

std::string read_file(const fs::path& path) { return read_file_identified(path).bytes; }

namespace files_os {

void append_record(const fs::path& path, std::string_view record) {
  HANDLE handle = CreateFileW(system_path(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail_os(GetLastError(), quoted(path));
  DWORD error = write_all(handle, record);
  CloseHandle(handle);
  if (error != 0) fail_os(error, quoted(path));
}

}  // namespace files_os

namespace files_os {

namespace {

bool directory_is_there(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// A folder that is there already costs one look at the whole path. Otherwise the missing ones
// are made from the deepest part that is there, found from the end. Windows takes "." and ".."
// away by the text before it looks at the disk, so the directories are those of the normalised
// path: "C:\x\missing\..\tok" needs no "C:\x\missing".
void make_directories(const fs::path& path, bool private_mode) {
  (void)private_mode;
  if (directory_is_there(path)) return;
  const fs::path normal = path.lexically_normal();
  std::vector<fs::path> parts;
  std::vector<fs::path> reached;  // the path as far as each part
  fs::path current = normal.root_path();
  for (const fs::path& part : normal.relative_path()) {
    if (part.empty() || part == ".") continue;
    current /= part;
    reached.push_back(current);
    parts.push_back(part);
  }
  std::size_t start = reached.empty() ? 0 : reached.size() - 1;  // the whole path was looked at
  while (start > 0 && !directory_is_there(reached[start - 1])) --start;
  for (std::size_t i = start; i < parts.size(); ++i) {
    const fs::path& part = parts[i];
    const fs::path api_path = system_path(reached[i]);
    if (part != ".." && CreateDirectoryW(api_path.c_str(), nullptr)) continue;
    DWORD code = part == ".." ? ERROR_ALREADY_EXISTS : GetLastError();
    // There already, or not ours to make (a drive's root, a share): fine when it is a directory.
    const DWORD attributes = GetFileAttributesW(api_path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      code = ERROR_ALREADY_EXISTS;
    }
    throw FileSystemError("Cannot create directory " + quoted(reached[i]) + ": " + os_reason(code));
  }
}

}  // namespace files_os

std::vector<fs::path> list_directory(const fs::path& directory) {
  std::vector<fs::path> names;
  if (int code = files_os::list_names(system_path(directory), names)) {
    fail_os(static_cast<DWORD>(code), quoted(directory));
  }
  for (fs::path& name : names) name = directory / name;
  return names;
}

void make_file_private(const fs::path& path) {
  (void)path;
}

std::optional<double> modification_time(const fs::path& path, bool follow_links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // directories too
  if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE handle = CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (is_missing_error(code)) return std::nullopt;
    fail_os(code, quoted(path));
  }
  FILETIME written{};
  BOOL ok = GetFileTime(handle, nullptr, nullptr, &written);
  DWORD code = ok ? 0 : GetLastError();
  CloseHandle(handle);
  if (!ok) fail_os(code, quoted(path));
  ULARGE_INTEGER ticks{};
  ticks.LowPart = written.dwLowDateTime;
  ticks.HighPart = written.dwHighDateTime;
  // 100-ns ticks since 1601-01-01.
  constexpr double kEpochOffsetSeconds = 11644473600.0;
  return static_cast<double>(ticks.QuadPart) / 1e7 - kEpochOffsetSeconds;
}

std::int64_t process_id() {
  return static_cast<std::int64_t>(GetCurrentProcessId());
}

bool process_running(std::int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    // No such process; one that may not be opened (another user's, the system's) runs.
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

std::uint64_t replacement_waits() { return files_os::rename_waits.load(std::memory_order_relaxed); }

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category()) {
    return os_reason(static_cast<DWORD>(error.value()));
  }
  return utf8_replacing_invalid(error.message());
}

fs::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    if (buffer.size() > 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}


namespace {

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity identity;
  identity.device = info.dwVolumeSerialNumber;
  identity.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  ULARGE_INTEGER ticks{};
  ticks.LowPart = info.ftLastWriteTime.dwLowDateTime;
  ticks.HighPart = info.ftLastWriteTime.dwHighDateTime;
  // 100-ns ticks since 1601-01-01.
  constexpr std::int64_t kEpochOffsetTicks = 116444736000000000LL;
  identity.modified_ns = (static_cast<std::int64_t>(ticks.QuadPart) - kEpochOffsetTicks) * 100;
  return identity;
}

// The identity of an open handle; 0 or the error code.
DWORD handle_identity(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return GetLastError();
  *identity = identity_of(info);
  return 0;
}

}  // namespace

IdentifiedFile read_file_identified(const fs::path& path) {
  // Delete sharing too: another process may replace the file (rename over it) while it is read;
  // the read goes on with the old content.
  const fs::path api_path = system_path(path);
  IdentifiedFile result;
  bool opened = false;
  const DWORD code = retrying_brief_holds(api_path, [&] {
    result = IdentifiedFile{};
    HANDLE handle = CreateFileW(api_path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    opened = handle != INVALID_HANDLE_VALUE;
    if (!opened) return last_failure();
    Failure failure{handle_identity(handle, &result.identity), false};
    char buffer[65536];
    while (failure.code == 0) {
      DWORD got = 0;
      if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
        failure = last_failure();  // a lock of another program on a part of the file
        break;
      }
      if (got == 0) break;
      result.bytes.append(buffer, got);
    }
    CloseHandle(handle);
    return failure;
  });
  if (code == 0) return result;
  const DWORD attributes = !opened && code == ERROR_ACCESS_DENIED ? GetFileAttributesW(api_path.c_str()) : 0;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw FileSystemError("Is a directory: " + quoted(path));
  }
  fail_os(code, quoted(path));
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  HANDLE handle = CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A file waiting for its deletion refuses every open, with one of these.
    if (is_missing_error(code) || code == ERROR_DELETE_PENDING || code == ERROR_ACCESS_DENIED) {
      return std::nullopt;
    }
    fail_os(code, quoted(path));
  }
  FileIdentity identity;
  DWORD code = handle_identity(handle, &identity);
  CloseHandle(handle);
  if (code != 0) fail_os(code, quoted(path));
  return identity;
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), 0)) return true;
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  fail_os(code, quoted(from) + " -> " + quoted(to));
}

EntryKind entry_kind(const fs::path& path, bool follow_links) {
  const fs::path api_path = system_path(path);
  DWORD attributes = GetFileAttributesW(api_path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (is_missing_error(code)) return EntryKind::none;
    fail_os(code, quoted(path));
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    if (!follow_links) return EntryKind::link;
    // What the link leads to: the system follows it on an open.
    HANDLE handle = CreateFileW(api_path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (is_missing_error(code) || code == ERROR_CANT_RESOLVE_FILENAME) return EntryKind::none;
      fail_os(code, quoted(path));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(handle, &info);
    const DWORD code = ok ? 0 : GetLastError();
    CloseHandle(handle);
    if (!ok) fail_os(code, quoted(path));
    attributes = info.dwFileAttributes;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::directory : EntryKind::file;
}

void rename_file(const fs::path& from, const fs::path& to) {
  const fs::path api_from = system_path(from);
  const fs::path api_to = system_path(to);
  // A file that another program holds without delete sharing cannot be moved until it lets go.
  const DWORD code = retrying_brief_holds(api_from, [&] {
    return MoveFileExW(api_from.c_str(), api_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)
               ? Failure{}
               : last_failure();
  });
  if (code != 0) fail_os(code, quoted(from) + " -> " + quoted(to));
}

bool remove_empty_directory(const fs::path& directory) noexcept {
  try {
    return RemoveDirectoryW(system_path(directory).c_str()) != 0;
  } catch (...) {
    return false;
  }
}

void write_file_shared(const fs::path& path, std::string_view bytes) {
  HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) fail_os(GetLastError(), quoted(path));
  DWORD error = write_all(handle, bytes);
  CloseHandle(handle);
  if (error != 0) fail_os(error, quoted(path));
}

}  // namespace ztr_vellum::platform
#endif
