#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes away.
#include <filesystem>
#include <string>

namespace zt_test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ztv");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

  // Writes a file below the directory (parents created) and returns its path.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// Whole content of a file ("" when missing).
std::string slurp(const std::filesystem::path& path);

// Sets the modification time of a file or a directory (links followed) to `epoch_seconds`,
// fractions kept to the system's resolution. Throws std::runtime_error when it cannot.
void set_modification_time(const std::filesystem::path& path, double epoch_seconds);

// Makes `link` a symbolic link to `target` (a directory link when `directory`, which Windows
// tells apart). False when the system makes none here: Windows without developer mode or the
// symbolic-link privilege, and Wine, whose CreateSymbolicLinkW reports success and makes
// nothing.
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                  bool directory = false);

// Whether the entry itself is a symbolic link (on Windows any reparse point, junctions too),
// without following it.
bool is_symlink_entry(const std::filesystem::path& path);

}  // namespace zt_test
