#pragma once
// What the fuzz targets share: a scratch directory for targets that go through files, and the
// way a target reports a broken property (an abort, which libFuzzer records with its input).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zt_fuzz {

// A directory of this process, made on first use and removed when the process ends.
const std::filesystem::path& scratch_dir();

// The input as bytes.
inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Writes `bytes` whole to `path` (replacing it).
void write_file(const std::filesystem::path& path, std::string_view bytes);

// A property that must hold for every input; prints `what` and aborts when it does not.
void require(bool holds, const char* what);

}  // namespace zt_fuzz
