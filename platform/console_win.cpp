// Console output on Windows: characters for a console (WriteConsoleW), bytes for the rest.
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/console.hpp"

namespace ztr_vellum::platform::console {

namespace {

// What one standard stream keeps between writes: the start of a character whose remaining bytes
// have not been written yet.
struct StreamState {
  std::mutex mutex;
  std::string held;
};

StreamState& state_of(Stream stream) {
  static StreamState out;
  static StreamState err;
  return stream == Stream::out ? out : err;
}

HANDLE handle_of(Stream stream) {
  return ::GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

std::FILE* file_of(Stream stream) { return stream == Stream::out ? stdout : stderr; }

void write_bytes(Stream stream, std::string_view bytes) {
  std::FILE* file = file_of(stream);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fflush(file);
}

// Writes every unit, in pieces small enough for any console and never between the two units of
// a surrogate pair. False when the console refuses.
bool write_units(HANDLE console, const std::u16string& units) {
  constexpr std::size_t kPiece = 8192;
  std::size_t pos = 0;
  while (pos < units.size()) {
    std::size_t n = std::min(kPiece, units.size() - pos);
    if (pos + n < units.size() && units[pos + n - 1] >= 0xD800 && units[pos + n - 1] <= 0xDBFF) --n;
    DWORD written = 0;
    if (!::WriteConsoleW(console, reinterpret_cast<const wchar_t*>(units.data() + pos),
                         static_cast<DWORD>(n), &written, nullptr) ||
        written == 0) {
      return false;
    }
    pos += written;
  }
  return true;
}

// Writes `utf8` after whatever the stream held; keeps a character cut short for the next write
// unless `at_end`. The caller holds the stream's lock.
void write_locked(Stream stream, StreamState& state, std::string_view utf8, bool at_end) {
  HANDLE handle = handle_of(stream);
  std::string text = std::move(state.held);
  state.held.clear();
  text.append(utf8);
  if (route_of_handle(handle) != Route::console) {
    write_bytes(stream, text);
    return;
  }
  // Whatever the C runtime still buffers for this stream goes first.
  std::fflush(file_of(stream));
  ConsoleUnits converted = console_units(text, at_end);
  const std::size_t complete = text.size() - converted.held;
  state.held = text.substr(complete);
  if (!write_units(handle, converted.units)) write_bytes(stream, std::string_view(text).substr(0, complete));
}

// The buffer of a standard C++ stream bound for a console: a line at a time, and at every flush.
class ConsoleBuffer : public std::streambuf {
 public:
  explicit ConsoleBuffer(Stream stream) : stream_(stream) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_.push_back(traits_type::to_char_type(c));
    if (pending_.back() == '\n' || pending_.size() >= kLimit) flush_pending();
    return c;
  }

  std::streamsize xsputn(const char* data, std::streamsize count) override {
    const std::string_view text(data, static_cast<std::size_t>(count));
    pending_.append(text);
    if (text.find('\n') != std::string_view::npos || pending_.size() >= kLimit) flush_pending();
    return count;
  }

  int sync() override {
    flush_pending();
    return 0;
  }

 private:
  static constexpr std::size_t kLimit = 4096;

  void flush_pending() {
    if (pending_.empty()) return;
    write(stream_, pending_);
    pending_.clear();
  }

  Stream stream_;
  std::string pending_;
};

// The buffers live for the whole process, so that a stream flushed while the process exits
// never meets a destroyed one.
ConsoleBuffer* buffer_for(Stream stream) {
  static ConsoleBuffer* out = new ConsoleBuffer(Stream::out);
  static ConsoleBuffer* err = new ConsoleBuffer(Stream::err);
  return stream == Stream::out ? out : err;
}

}  // namespace

Route route_of_handle(void* handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return Route::bytes;
  if (::GetFileType(handle) != FILE_TYPE_CHAR) return Route::bytes;
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) ? Route::console : Route::bytes;
}

Route route(Stream stream) { return route_of_handle(handle_of(stream)); }

void write(Stream stream, std::string_view utf8) {
  StreamState& state = state_of(stream);
  std::lock_guard<std::mutex> lock(state.mutex);
  write_locked(stream, state, utf8, false);
}

ProgramStreams::ProgramStreams() {
  std::ostream* streams[3] = {&std::cout, &std::cerr, &std::clog};
  const Stream targets[3] = {Stream::out, Stream::err, Stream::err};
  for (int i = 0; i < 3; ++i) {
    if (route(targets[i]) != Route::console) continue;
    streams[i]->flush();
    previous_[i] = streams[i]->rdbuf(buffer_for(targets[i]));
  }
}

ProgramStreams::~ProgramStreams() {
  std::ostream* streams[3] = {&std::cout, &std::cerr, &std::clog};
  for (int i = 0; i < 3; ++i) {
    if (previous_[i] == nullptr) continue;
    streams[i]->flush();
    streams[i]->rdbuf(previous_[i]);
  }
  // A character still cut short at the end shows as U+FFFD.
  for (Stream stream : {Stream::out, Stream::err}) {
    StreamState& state = state_of(stream);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.held.empty()) write_locked(stream, state, {}, true);
  }
}

}  // namespace ztr_vellum::platform::console
#endif
