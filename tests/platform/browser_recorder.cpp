// A stand-in browser for the opener's tests: writes its arguments, each followed by a 0x1f byte,
// then "stdin=" and whatever its standard input held, into a file of its own in the directory
// named by ZT_BROWSER_RECORD_DIR (renamed to "*.done" once complete).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/cli.hpp"
#include "platform/files.hpp"

#ifdef _WIN32
#include <process.h>
#define zt_getpid _getpid
#else
#include <unistd.h>
#define zt_getpid getpid
#endif

int main(int argc, char** argv) {
  namespace platform = ztr_vellum::platform;
  const auto dir = platform::environment_value("ZT_BROWSER_RECORD_DIR");
  if (!dir) return 3;
  std::string record;
  for (const auto& a : platform::cli::process_arguments(argc, argv)) record += a + '\x1f';
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  record += "stdin=" + input;
  const auto base = platform::path_from_utf8(*dir) / ("run." + std::to_string(zt_getpid()));
  platform::write_file(base, record);
  std::filesystem::rename(base, base.string() + ".done");
  return 0;
}
