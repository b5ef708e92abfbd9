// Console output elsewhere than on Windows: a terminal takes the UTF-8 bytes as they are.
#ifndef _WIN32
#include <cstdio>
#include <mutex>

#include "platform/console.hpp"

namespace ztr_vellum::platform::console {

Route route(Stream) { return Route::bytes; }

void write(Stream stream, std::string_view utf8) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::FILE* file = stream == Stream::out ? stdout : stderr;
  std::fwrite(utf8.data(), 1, utf8.size(), file);
  std::fflush(file);
}

ProgramStreams::ProgramStreams() = default;
ProgramStreams::~ProgramStreams() = default;

}  // namespace ztr_vellum::platform::console
#endif
