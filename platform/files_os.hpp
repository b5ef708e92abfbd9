#pragma once
// What the two systems' halves of platform/files share; internal to the platform layer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ztr_vellum::platform::files_os {

namespace fs = std::filesystem;

// An exclusive create met a temporary file that another writer holds.
struct TemporaryInUse {};

// The path in quotes, as error texts show it.
std::string quoted(const fs::path& path);

// A file open for writing: a descriptor on POSIX, a handle on Windows.
using FileHandle = std::intptr_t;

// Opens `path` for writing: created; truncated, or, with `exclusive`, TemporaryInUse when the
// file exists. Errors name `shown` when given, else the path.
FileHandle open_for_writing(const fs::path& path, bool exclusive, const fs::path* shown = nullptr);
// Gives the open file the permission bits of `earlier` (on Windows its hidden, system and
// not-indexed attributes) when a file stands there; errors name `shown`.
void take_permissions(FileHandle file, const fs::path& earlier, const fs::path& shown);
// Writes all of the bytes; a failure is thrown and leaves the file open.
void write_bytes(FileHandle file, std::string_view bytes, const fs::path& path);
// Syncs the file to the disk when asked, then closes it; a failure is thrown (closed even then).
void close_file(FileHandle file, bool sync, const fs::path& path);

// Opens `path` for writing in place: created when missing, its content left as it is (readers
// may share it). Errors name the path.
FileHandle open_in_place(const fs::path& path);
// The open file's length; nullopt for what has none (a device, a pipe).
std::optional<std::uint64_t> file_length(FileHandle file, const fs::path& path);
// Writes all of the bytes from `offset` on; a failure is thrown and leaves the file open.
void write_bytes_at(FileHandle file, std::string_view bytes, std::uint64_t offset, const fs::path& path);
// Cuts the open file (or extends it) to `length`; a failure is thrown.
void set_file_length(FileHandle file, std::uint64_t length, const fs::path& path);

// Renames the written temporary file over the target in one step; removes it on failure.
// Only a synced write also waits for the rename to reach the disk. Errors name `shown` when
// given, else both files.
void rename_over(const fs::path& temporary, const fs::path& target, bool sync,
                 const fs::path* shown = nullptr);

// Removes the file if it is there; failures are ignored (a clean-up after a failed write).
void remove_file_quietly(const fs::path& path) noexcept;

// The names in `directory`, without "." and "..", into `names`; the system's error code, 0 when
// there is none. On Windows the directory is taken literally: pass its system_path form.
int list_names(const fs::path& directory, std::vector<fs::path>& names);

// Appends the bytes with one write on a descriptor opened for appending (created when missing).
void append_record(const fs::path& path, std::string_view record);

// Makes every missing directory of `path` (an existing one is fine), in the order in which the
// system walks the path when a file below it is opened, so that the file lands where the path
// names it. `private_mode`: directories made here are the owner's only (POSIX).
void make_directories(const fs::path& path, bool private_mode);

// The absolute path with "." and ".." and its links resolved as the system resolves them, and
// without a trailing separator; the file need not exist. Where a part exists but cannot be
// examined the rest is taken as written, or, when `strict`, that is an error (`given` names the
// path in it).
fs::path resolve_links(const fs::path& absolute, const fs::path& given, bool strict);

}  // namespace ztr_vellum::platform::files_os
