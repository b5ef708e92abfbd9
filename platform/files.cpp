// The parts of files and paths that both systems share; each system's own calls are in
// files_posix.cpp and files_win.cpp.
#include "platform/files.hpp"

#include <system_error>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/files_os.hpp"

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

// Writes the bytes whole to `path`, as files_os::open_for_writing opens it, synced when asked.
void write_whole_file(const fs::path& path, std::string_view bytes, bool sync, bool exclusive) {
  const files_os::FileHandle file = files_os::open_for_writing(path, exclusive);
  try {
    files_os::write_bytes(file, bytes, path);
  } catch (...) {
    try {
      files_os::close_file(file, false, path);
    } catch (...) {
    }
    throw;
  }
  files_os::close_file(file, sync, path);
}

}  // namespace

void write_file(const fs::path& path, std::string_view bytes) {
  write_whole_file(path, bytes, false, false);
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

void replace_file(const fs::path& target, const fs::path& temporary, std::string_view bytes,
                  bool sync) {
  write_temporary(temporary, bytes, sync, /*exclusive=*/false);
  files_os::rename_over(temporary, target, sync);
}

namespace {

// A live writer renames its few bytes into place the moment they are written; a temporary file
// this old is a dead writer's.
constexpr double kDeadWriterSeconds = 60.0;

bool is_dead_writers(const fs::path& temporary) {
  std::optional<double> modified = modification_time(temporary, /*follow_links=*/false);
  return modified && now_epoch_seconds() - *modified >= kDeadWriterSeconds;
}

// Takes over the temporary file of a writer that died before its rename. It is first moved to
// this process's own name, so that of two writers taking it over at once only one gets it, and
// looked at again there: a file that a live writer made in between is put back where its writer
// will rename it. True when the temporary name is free again.
bool take_over_dead_temporary(const fs::path& temporary, const fs::path& own_name) {
  std::error_code ignored;
  try {
    if (!fs::exists(fs::symlink_status(temporary, ignored))) return true;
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

FileReplacement::FileReplacement(const fs::path& target, const fs::path& temporary)
    : target_(target), temporary_(temporary), file_(files_os::open_for_writing(temporary, false)) {}

FileReplacement::~FileReplacement() {
  if (!open_) return;
  try {
    files_os::close_file(file_, false, temporary_);
  } catch (...) {
  }
  files_os::remove_file_quietly(temporary_);
}

void FileReplacement::write(std::string_view bytes) { files_os::write_bytes(file_, bytes, temporary_); }

void FileReplacement::commit(bool sync) {
  open_ = false;
  try {
    files_os::close_file(file_, sync, temporary_);
  } catch (...) {
    files_os::remove_file_quietly(temporary_);
    throw;
  }
  files_os::rename_over(temporary_, target_, sync);
}

void replace_file_shared(const fs::path& target, const fs::path& temporary,
                         const fs::path& fallback_temporary, std::string_view bytes, bool sync) {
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
