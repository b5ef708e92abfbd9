#pragma once
// Runs a built program as a child process with arguments, environment changes, standard input
// and a working directory, and captures what it writes and its exit status.
//
// On Windows the arguments (UTF-8) go into a UTF-16 command line quoted so that the program's
// C runtime (CommandLineToArgvW rules) gives them back exactly; environment names compare
// without regard to case there. Text that cannot reach a Windows program (not UTF-8, a NUL)
// throws std::invalid_argument.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zt_test {

struct ProgramOptions {
  std::vector<std::string> args;
  // Changes to the inherited environment: a value sets, nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Bytes for standard input; nullopt gives a closed (empty) standard input.
  std::optional<std::string> stdin_text;
  std::filesystem::path cwd;  // empty: the current directory
  double timeout_seconds = 120.0;
};

struct ProgramResult {
  // Exit status, or 128 + signal number; a program that could not be started gives 127 (126
  // when the working directory is unusable). A program killed at the time-out gives 137 on
  // Windows as well.
  int exit_code = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

ProgramResult run_program(const std::filesystem::path& program, const ProgramOptions& options);

// A program of the build tree, e.g. built_program("ztr_vellum/notes_cli"); on Windows ".exe" is
// added to a name without an extension.
std::filesystem::path built_program(const std::string& relative);

// The environment of a driver run in a test's folder `root` against a fake translator at
// `service_url`: its sign-in, settings, logs and configuration folders below `root`, a short
// service time-out, and none of the settings of the machine that could change the run.
std::vector<std::pair<std::string, std::optional<std::string>>> driver_environment(
    const std::filesystem::path& root, const std::string& service_url);

}  // namespace zt_test
