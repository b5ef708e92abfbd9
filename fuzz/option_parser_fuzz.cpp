// The driver's command-line parser over any arguments (the input split at NUL bytes): it
// returns parsed options, or the help (status 0) or a usage error (status 2), and prints
// nothing itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/cli.hpp"
#include "ztr_vellum/notes_cli.hpp"

namespace cli = ztr_vellum::platform::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  if (size > 0) args.emplace_back();
  for (char c : zt_fuzz::bytes_of(data, size)) {
    if (c == '\0') args.emplace_back();
    else args.back() += c;
  }
  const auto outcome = cli::parse(ztr_vellum::notes_cli::option_table(), args);
  if (const auto* ended = std::get_if<cli::ParseExit>(&outcome)) {
    zt_fuzz::require(ended->status == 0 || ended->status == 2, "the parser ended with another status");
    zt_fuzz::require(ended->status != 0 || !ended->out.empty(), "help without a text");
    zt_fuzz::require(ended->status != 2 || !ended->err.empty(), "a usage error without a message");
  } else {
    // The parsed result converts into the driver's options without a failure of its own.
    try {
      (void)ztr_vellum::notes_cli::parse_args(args);
    } catch (const cli::ParserExit&) {
      zt_fuzz::require(false, "a line that parsed was refused by the driver's own parse");
    }
  }
  return 0;
}
