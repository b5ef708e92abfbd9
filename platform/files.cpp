// The parts of files and paths that both systems share; each system's own calls are in
// files_posix.cpp and files_win.cpp.
#include "platform/files.hpp"

#include <csignal>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/files_os.hpp"
#include "platform/path_rules.hpp"

namespace ztr_vellum::platform {

namespace files_os {

std::string quoted(const fs::path& path) { return "'" + path_text(path) + "'"; }

}  // namespace files_os

using files_os::quoted;

std::string path_text(const fs::path& path) {
  std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

namespace {

// Absolute, with "." / ".." and links resolved. A part that exists but cannot be examined (no
// access) either ends the link resolution there, the rest taken as written and normalised, or,
// when `strict`, is an error.
fs::path resolve(const fs::path& path, bool strict) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) throw FileSystemError(os_error_text(ec) + ": " + quoted(path));
  return files_os::resolve_links(absolute, path, strict);
}

}  // namespace

fs::path resolved_path(const fs::path& path) { return resolve(path, false); }

fs::path strictly_resolved_path(const fs::path& path) { return resolve(path, true); }

fs::path expand_user(const fs::path& path) {
  std::string text = path_text(path);
  if (text.empty() || text[0] != '~') return path;
  bool separator_follows =
      text.size() > 1 && (text[1] == '/' || text[1] == static_cast<char>(fs::path::preferred_separator));
  if (text.size() != 1 && !separator_follows) return path;  // "~user" is left as written
  fs::path home = home_directory();
  if (text.size() == 1) return home;
  std::string rest = text.substr(2);
  if (rest.empty()) return home / "";
  return home / path_from_utf8(rest);
}

namespace {

// Closes a file whose write has failed already: that failure is the one reported.
void close_quietly(files_os::FileHandle file, const fs::path& path) noexcept {
  try {
    files_os::close_file(file, false, path);
  } catch (...) {
  }
}

// Writes the bytes whole to `path`, as files_os::open_for_writing opens it, synced when asked.
void write_whole_file(const fs::path& path, std::string_view bytes, bool sync, bool exclusive) {
  const files_os::FileHandle file = files_os::open_for_writing(path, exclusive);
  try {
    files_os::write_bytes(file, bytes, path);
  } catch (...) {
    close_quietly(file, path);
    throw;
  }
  files_os::close_file(file, sync, path);
}

// Puts the bytes into the open file in place of its content. The file takes its new length
// before a byte of the old content changes: where it grows, the bytes beyond its old end go in
// first, and so take the disk space that they need (a length set alone takes none, as in a
// sparse file, and the disk could fill in the middle of the content). A file that cannot grow is
// cut back to its old length, as it was. Then the rest goes in from the start, and a longer old
// content is cut off. A failure after the new length is taken (an I/O error) can leave the
// file partly written.
void rewrite_in_place(files_os::FileHandle file, std::string_view bytes, const fs::path& path) {
  const std::optional<std::uint64_t> old_length = files_os::file_length(file, path);
  if (!old_length) {
    files_os::write_bytes(file, bytes, path);  // a device or a pipe has no length
    return;
  }
  std::string_view head = bytes;
  if (bytes.size() > *old_length) {
    const auto kept = static_cast<std::size_t>(*old_length);
    try {
      files_os::write_bytes_at(file, bytes.substr(kept), *old_length, path);
    } catch (const FileSystemError&) {
      try {
        files_os::set_file_length(file, *old_length, path);
      } catch (const FileSystemError&) {
      }
      throw;
    }
    head = bytes.substr(0, kept);
  }
  files_os::write_bytes_at(file, head, 0, path);
  if (bytes.size() < *old_length) files_os::set_file_length(file, bytes.size(), path);
}

}  // namespace

void write_file(const fs::path& path, std::string_view bytes) {
  const files_os::FileHandle file = files_os::open_in_place(path);
  try {
    rewrite_in_place(file, bytes, path);
  } catch (...) {
    close_quietly(file, path);
    throw;
  }
  files_os::close_file(file, false, path);
}

void let_file_size_limits_fail_writes() {
#ifdef SIGXFSZ
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

namespace {

// Writes the temporary file whole; on failure removes it (it is ours) and rethrows.
void write_temporary(const fs::path& temporary, std::string_view bytes, bool sync, bool exclusive) {
  try {
    write_whole_file(temporary, bytes, sync, exclusive);
  } catch (const files_os::TemporaryInUse&) {
    throw;  // another writer's file: not ours to remove
  } catch (...) {
    files_os::remove_file_quietly(temporary);
    throw;
  }
}

}  // namespace

fs::path process_temporary(const fs::path& target) {
  fs::path temporary = target;
  temporary += "." + std::to_string(process_id()) + ".tmp";
  return temporary;
}

namespace {

// A writer renames its few bytes into place the moment they are written: a temporary file that
// names no process ("<name>.tmp") and is this old is a dead writer's.
constexpr double kDeadWriterSeconds = 60.0;

bool is_dead_writers(const fs::path& temporary) {
  std::optional<double> modified = modification_time(temporary, /*follow_links=*/false);
  return modified && now_epoch_seconds() - *modified >= kDeadWriterSeconds;
}

// What a temporary file's name tells: the name of its target and, for "<target>.<pid>.tmp",
// the process that writes it; for "<target>.tmp" none. Names are folded as the system compares
// them.
struct TemporaryName {
  std::string target;
  std::optional<std::int64_t> owner;
};

std::optional<TemporaryName> temporary_name(std::string_view name) {
  std::string folded = normcase_path_text(name);
  constexpr std::string_view kSuffix = ".tmp";
  if (folded.size() <= kSuffix.size() || folded.compare(folded.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return std::nullopt;
  }
  folded.resize(folded.size() - kSuffix.size());
  const std::size_t dot = folded.rfind('.');
  const std::size_t digits = dot == std::string::npos ? 0 : folded.size() - dot - 1;
  bool numbered = dot != std::string::npos && dot > 0 && digits > 0 && digits <= 18;
  std::int64_t pid = 0;
  for (std::size_t i = dot + 1; numbered && i < folded.size(); ++i) {
    if (folded[i] < '0' || folded[i] > '9') numbered = false;
    pid = pid * 10 + (folded[i] - '0');
  }
  if (!numbered) return TemporaryName{std::move(folded), std::nullopt};
  folded.resize(dot);
  return TemporaryName{std::move(folded), pid};
}

// A per-process temporary file "<target>.<pid>.tmp" that its writer left when it ended. Only a
// process that is gone counts: a live writer may be stopped or asleep for minutes in the middle
// of its write. (Should its id have gone to another process since, the file waits until that
// one ends too.)
bool left_by_dead_process(const TemporaryName& name) {
  return name.owner && *name.owner != process_id() && !process_running(*name.owner);
}

// Whether the per-process temporaries beside `target` are due for a look: at the first
// replacement of the target in this process, then at most once a minute.
bool leftovers_due(const fs::path& target) {
  static std::mutex mutex;
  static std::map<fs::path::string_type, double> next_look;
  const double now = now_epoch_seconds();
  const std::lock_guard<std::mutex> guard(mutex);
  double& next = next_look[target.native()];
  if (now < next) return false;
  next = now + kDeadWriterSeconds;
  return true;
}

// The entries of a folder (an empty path: the current one); none when it cannot be listed,
// since what is done there then fails or succeeds on its own.
std::vector<fs::path> entries_of(const fs::path& folder) {
  try {
    return list_directory(folder.empty() ? fs::path(".") : folder);
  } catch (const FileSystemError&) {
    return {};
  }
}

// Removes the "<target>.<pid>.tmp" files that killed writers left beside `target`; `in_use` (a
// temporary of this write) is left.
void remove_dead_process_temporaries(const fs::path& target, const fs::path& in_use) {
  if (!leftovers_due(target)) return;
  const std::string target_name = normcase_path_text(path_text(target.filename()));
  for (const fs::path& entry : entries_of(target.parent_path())) {
    const std::optional<TemporaryName> name = temporary_name(path_text(entry.filename()));
    if (!name || name->target != target_name || same_path(entry.filename(), in_use.filename())) continue;
    if (left_by_dead_process(*name)) files_os::remove_file_quietly(entry);
  }
}

// Takes over the temporary file of a writer that died before its rename. It is first moved to
// this process's own name, so that of two writers taking it over at once only one gets it, and
// looked at again there: a file that a live writer made in between is put back where its writer
// will rename it. True when the temporary name is free again.
bool take_over_dead_temporary(const fs::path& temporary, const fs::path& own_name) {
  try {
    if (entry_kind(temporary, /*follow_links=*/false) == EntryKind::none) return true;
    if (!is_dead_writers(temporary)) return false;
    files_os::remove_file_quietly(own_name);  // ours alone: a leftover of a dead process of this id
    // Windows refuses to move a file that a writer still holds open.
    if (!rename_no_replace(temporary, own_name)) return false;
    if (is_dead_writers(own_name)) {
      files_os::remove_file_quietly(own_name);
      return true;
    }
    if (!rename_no_replace(own_name, temporary)) files_os::remove_file_quietly(own_name);
  } catch (const FileSystemError&) {
  }
  return false;
}

}  // namespace

void take_over_dead_writers_temporaries(const fs::path& folder) noexcept {
  try {
    for (const fs::path& entry : entries_of(folder)) {
      const std::optional<TemporaryName> name = temporary_name(path_text(entry.filename()));
      if (!name) continue;
      try {
        if (entry_kind(entry, /*follow_links=*/false) != EntryKind::file) continue;
        if (name->owner) {
          if (left_by_dead_process(*name)) files_os::remove_file_quietly(entry);
        } else {
          // Under a name of this process that no write of its own uses.
          take_over_dead_temporary(entry, process_temporary(entry));
        }
      } catch (const FileSystemError&) {
      }
    }
  } catch (...) {
    // A look that could not be made: the leftovers wait for the next one.
  }
}

void replace_file(const fs::path& target, const fs::path& temporary, std::string_view bytes,
                  bool sync) {
  remove_dead_process_temporaries(target, temporary);
  write_temporary(temporary, bytes, sync, /*exclusive=*/false);
  files_os::rename_over(temporary, target, sync);
}

FileReplacement::FileReplacement(const fs::path& target, const fs::path& temporary)
    : target_(target), temporary_(temporary), file_(-1) {
  remove_dead_process_temporaries(target, temporary);
  file_ = files_os::open_for_writing(temporary, false, &target_);
  try {
    files_os::take_permissions(file_, target_, target_);
  } catch (...) {
    close_quietly(file_, target_);
    files_os::remove_file_quietly(temporary_);
    throw;
  }
}

FileReplacement::~FileReplacement() {
  if (!open_) return;
  close_quietly(file_, target_);
  files_os::remove_file_quietly(temporary_);
}

void FileReplacement::write(std::string_view bytes) { files_os::write_bytes(file_, bytes, target_); }

void FileReplacement::commit(bool sync) {
  open_ = false;
  try {
    files_os::close_file(file_, sync, target_);
  } catch (...) {
    files_os::remove_file_quietly(temporary_);
    throw;
  }
  files_os::rename_over(temporary_, target_, sync, &target_);
}

void replace_file_shared(const fs::path& target, const fs::path& temporary,
                         const fs::path& fallback_temporary, std::string_view bytes, bool sync) {
  remove_dead_process_temporaries(target, fallback_temporary);
  for (bool taken_over = false;; taken_over = true) {
    try {
      write_temporary(temporary, bytes, sync, /*exclusive=*/true);
      files_os::rename_over(temporary, target, sync);
      return;
    } catch (const files_os::TemporaryInUse&) {
    }
    if (taken_over || !take_over_dead_temporary(temporary, fallback_temporary)) break;
  }
  write_temporary(fallback_temporary, bytes, sync, /*exclusive=*/false);
  files_os::rename_over(fallback_temporary, target, sync);
}

EntryKind entry_kind_or_none(const fs::path& path, bool follow_links) noexcept {
  try {
    return entry_kind(path, follow_links);
  } catch (...) {
    return EntryKind::none;
  }
}

void append_line(const fs::path& path, std::string_view line) {
  std::string record;
  record.reserve(line.size() + kLineEnding.size());
  record.append(line);
  record.append(kLineEnding);
  files_os::append_record(path, record);
}

void create_directories(const fs::path& path) {
  if (path.empty()) return;
  files_os::make_directories(path, /*private_mode=*/false);
}

void create_private_directories(const fs::path& path) {
  if (path.empty()) return;
  files_os::make_directories(path, /*private_mode=*/true);
}

}  // namespace ztr_vellum::platform
