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

}  // namespace zt_test
