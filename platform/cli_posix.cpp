// The command line and the console on POSIX systems: the arguments are the bytes given, and the
// console needs no set-up.
#ifndef _WIN32
#include "platform/cli.hpp"

namespace ztr_vellum::platform::cli {

std::vector<std::string> process_arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

Utf8Console::Utf8Console() = default;

Utf8Console::~Utf8Console() = default;

}  // namespace ztr_vellum::platform::cli
#endif
