#pragma once
// Files and paths. Every operation opens its file for one read or write and closes it before it
// returns. Failures throw FileNotFoundError / FileSystemError with the OS reason in the text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ztr_vellum::platform {

namespace fs = std::filesystem;

// The platform's text line ending: "\r\n" on Windows, "\n" elsewhere.
#ifdef _WIN32
inline constexpr std::string_view kLineEnding = "\r\n";
#else
inline constexpr std::string_view kLineEnding = "\n";
#endif

// Turns every "\n" of a text into the platform's line ending (text-mode writing); where that is
// "\n" the text is given back as it came, without a copy.
std::string to_platform_text(std::string text);

// UTF-8 text of a path (never the ANSI code page on Windows) and back.
std::string path_text(const fs::path& path);
fs::path path_from_utf8(std::string_view text);

// The resolved path: absolute against the current directory, symbolic links and "." / ".."
// resolved as the system walks the path (on POSIX component by component: a ".." after a missing
// part takes it away, a link after it is still followed; on Windows ".." by the text), without a
// trailing separator; the file need not exist; "~" is not expanded.
fs::path resolved_path(const fs::path& path);
// The same, but a part of the path that exists and cannot be examined is a FileSystemError
// instead of the end of the resolution.
fs::path strictly_resolved_path(const fs::path& path);
// "~" or "~/..." expanded to the user's home directory (HOME, else USERPROFILE).
fs::path expand_user(const fs::path& path);
// The user's home directory.
fs::path home_directory();

// Whole content of a file, as bytes. FileNotFoundError when nothing is there.
std::string read_file(const fs::path& path);

// Writes the bytes in place (created, or rewritten keeping the file's identity), binary. Parent
// directories are not created. The file takes its new length before its content is touched: a
// disk too full for it (or a file-size limit) fails the write with the reason and leaves the
// file as it was, never cut.
void write_file(const fs::path& path, std::string_view bytes);

// Makes a write past the process's file-size limit (ulimit -f) fail with "File too large", as
// on a full disk, instead of ending the process with SIGXFSZ in the middle of a file. Each
// program calls it at its start: an in-place save ended there would leave the file part new.
// Nothing to do on Windows.
void let_file_size_limits_fail_writes();

// The temporary file name of this process for a target: "<target>.<pid>.tmp" beside it.
fs::path process_temporary(const fs::path& target);

// Atomic replacement: writes the bytes whole to `temporary` (beside the target, name given by
// the caller), optionally syncs it, then renames it over `target` in one step. On failure the
// temporary file is removed and the target is left as it was.
//
// Every replacement of a target (the three forms here) takes over what killed writers left
// beside it under their process's name, "<target>.<pid>.tmp" of a process that is gone (a live
// writer's stays however old: it may be stopped or asleep for minutes): looked for at the first
// replacement of the target in a process, and again at most once a minute (a listing of the
// folder, kept off the road of a file rewritten at every stage).
//
// On Windows a reader may hold the target open without delete sharing, which refuses the
// rename: it is tried again 10 times 50 ms apart (a momentary read). A target that failed its
// retries is tried once, without waiting, at every later replacement, until a rename onto it
// succeeds again (process-wide, per target path).
void replace_file(const fs::path& target, const fs::path& temporary, std::string_view bytes,
                  bool sync = false);

// replace_file for a content written piece by piece: the temporary file (beside the target,
// named by the caller) is created when this is made, each write() adds to it, commit() renames
// it over `target` in one step. Until then the target is untouched; a failure, or an end
// without commit(), removes the temporary file. It stands for the file it replaces: it gets
// the permission bits of an earlier target (on Windows its hidden, system and not-indexed
// attributes), and its errors name the target, never the temporary file.
class FileReplacement {
 public:
  FileReplacement(const fs::path& target, const fs::path& temporary);
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement();

  void write(std::string_view bytes);
  void commit(bool sync = false);

 private:
  fs::path target_;
  fs::path temporary_;
  std::intptr_t file_;
  bool open_ = true;
};

// replace_file for targets that several processes may rewrite at the same moment (the panel's
// stable status file, the account snapshot). The temporary file is created exclusively, so a
// writer never truncates a temporary file that another one is about to rename into place (the
// reader would see an empty target). When `temporary` is in use by another writer,
// `fallback_temporary` (the caller makes it unique to the process) is used instead. One older
// than a minute was left by a writer that died before its rename: it is taken over (removed),
// and the write goes through `temporary` again.
void replace_file_shared(const fs::path& target, const fs::path& temporary,
                         const fs::path& fallback_temporary, std::string_view bytes,
                         bool sync = false);

// Takes over what killed writers left in `folder` beside any target, for a folder whose
// targets a later writer may never write again (a run's file directory, where each task id has
// its own): "<name>.<pid>.tmp" of a process that is gone, and "<name>.tmp", which names no
// process, once it is a minute old. This process's own files and live writers' stay. A failure
// leaves what it could not take for the next look.
void take_over_dead_writers_temporaries(const fs::path& folder) noexcept;

// Appends one line (the text plus the platform line ending) with a single write on a descriptor
// opened for appending; creates the file when missing.
void append_line(const fs::path& path, std::string_view line);

// The entries of a directory, without "." and "..", each as `directory` joined with its name, in
// the order in which the system lists them; links are not followed. FileNotFoundError when there
// is no such directory.
std::vector<fs::path> list_directory(const fs::path& directory);

// Creates a directory with every missing parent (an existing one is fine).
void create_directories(const fs::path& path);

// Secret files: directories 0700 and files 0600 on POSIX; nothing on Windows.
void create_private_directories(const fs::path& path);
void make_file_private(const fs::path& path);

// Modification time in seconds since the epoch, from the OS; nullopt when the path is missing.
// Does not follow a final symbolic link when `follow_links` is false.
std::optional<double> modification_time(const fs::path& path, bool follow_links = true);

// The current process id.
std::int64_t process_id();

// Whether a process of that id is running now (one that has ended, or no such id: false).
bool process_running(std::int64_t pid);

// The number of times a replacement waited for a target that another process held (the short
// retries of a rename on Windows; always 0 elsewhere), since the process started.
std::uint64_t replacement_waits();

// The reason text of an operating-system error code, always UTF-8: on Windows the system's
// message is asked for in UTF-16 (the standard library gives it in the ANSI code page), and
// bytes that are still not UTF-8 become U+FFFD.
std::string os_error_text(const std::error_code& error);

}  // namespace ztr_vellum::platform

namespace ztr_vellum::platform {
// Absolute path of the running program (empty when it cannot be told).
fs::path executable_path();

// The process environment variable `name` as UTF-8 text (the wide environment on Windows);
// nullopt when it is not set. An empty value is returned as "".
std::optional<std::string> environment_value(std::string_view name);
}  // namespace ztr_vellum::platform

namespace ztr_vellum::platform {

// Which file a path names, or a read came from, with the state of its content at that moment:
// the device and the file's number on it (on Windows the volume serial number and the file
// index), its size and its last modification time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch (100-ns steps on Windows)

  // The same file, whatever became of its content since.
  bool same_file(const FileIdentity& other) const {
    return device == other.device && file == other.file;
  }
  // The same file with its content as it was.
  bool operator==(const FileIdentity&) const = default;
};

// The bytes of a file and the identity of the very file they were read from (taken from the
// open file, so a file put in its place meanwhile is never mistaken for it).
struct IdentifiedFile {
  std::string bytes;
  FileIdentity identity;
};

// read_file, with the identity of the file read.
IdentifiedFile read_file_identified(const fs::path& path);

// The identity of what `path` names now, links followed; nullopt when nothing is there (on
// Windows also a file that waits for its deletion). Other failures: FileSystemError.
std::optional<FileIdentity> file_identity(const fs::path& path);

// Renames the file `from` to `to` in one step unless an entry stands at `to` already: false
// then, and nothing is moved. Other failures: FileNotFoundError / FileSystemError.
bool rename_no_replace(const fs::path& from, const fs::path& to);

// What stands at a path.
enum class EntryKind { none, file, directory, link, other };

// What `path` names. With `follow_links` what its links lead to, where a link that leads
// nowhere or into a loop of links names nothing; without, the entry itself (`link` for a
// symbolic link, on Windows for every reparse point). A path that exists but cannot be examined
// (below a folder that may not be searched): FileSystemError.
EntryKind entry_kind(const fs::path& path, bool follow_links = true);
// entry_kind, where a path that cannot be examined names nothing (as a test whether a file is
// there reads it).
EntryKind entry_kind_or_none(const fs::path& path, bool follow_links = true) noexcept;

// Renames the file or folder `from` to `to` in one step, a file at `to` replaced (on Windows a
// move to another volume copies). Failures: FileNotFoundError / FileSystemError naming both.
void rename_file(const fs::path& from, const fs::path& to);

// Removes `directory` when it is empty; true when it was removed, false when it was not (not
// empty, in use, missing).
bool remove_empty_directory(const fs::path& directory) noexcept;

// write_file for a file that other processes may hold open, and locked beyond its end, while it
// is rewritten in place (a task directory's marker): on Windows they keep every kind of access.
void write_file_shared(const fs::path& path, std::string_view bytes);

}  // namespace ztr_vellum::platform
