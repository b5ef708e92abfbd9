#pragma once
// What the programs write for the user on standard output and standard error.
//
// The programs' text is UTF-8. A Windows console shows UTF-16 characters whatever its code page,
// so text bound for a console is converted and written with WriteConsoleW; a pipe, a file or the
// null device gets the UTF-8 bytes unchanged, through the C runtime as before (text mode: line
// feeds become CR LF on Windows). Other systems always write the bytes.
#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>

namespace ztr_vellum::platform::console {

enum class Stream { out, err };

// How text reaches a stream: as characters of a console, or as bytes.
enum class Route { console, bytes };

// The route of the process's standard stream as it is now.
Route route(Stream stream);

#ifdef _WIN32
// The route of a Windows handle: a console only when the handle is one (a character device that
// answers GetConsoleMode); pipes, files, the null device and invalid handles take bytes.
Route route_of_handle(void* handle);
#endif

// Writes UTF-8 text to the stream, by its route, and flushes it. Safe from any thread. A character
// whose bytes arrive in two writes reaches a console whole; an ill-formed sequence shows as
// U+FFFD there. Bytes are never changed on the bytes route.
void write(Stream stream, std::string_view utf8);

// The UTF-16 units a console is given for UTF-8 text: every ill-formed sequence becomes one
// U+FFFD, a character beyond U+FFFF a surrogate pair. Unless `at_end`, a sequence cut short at
// the end of the text is not converted: `held` counts its bytes, which belong to the next write.
struct ConsoleUnits {
  std::u16string units;
  std::size_t held = 0;
};
ConsoleUnits console_units(std::string_view utf8, bool at_end);

// While alive, std::cout, std::cerr and std::clog write through `write` when their standard
// stream is a console; otherwise (and on other systems) they are left untouched. A program
// makes one at the start of main.
class ProgramStreams {
 public:
  ProgramStreams();
  ~ProgramStreams();
  ProgramStreams(const ProgramStreams&) = delete;
  ProgramStreams& operator=(const ProgramStreams&) = delete;

 private:
  std::streambuf* previous_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace ztr_vellum::platform::console
