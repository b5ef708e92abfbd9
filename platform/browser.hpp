#pragma once
// Opens an address in the user's web browser.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ztr_vellum::platform {

// Starts the browser on `url` and returns whether the program could be started; it does not
// wait for the browser. Only http:// and https:// addresses (scheme in any letter case) are
// opened; anything else returns false and starts nothing.
//
// The program named by $BROWSER when it is set and not empty, otherwise the system's opener:
// ShellExecuteW "open" on Windows, "xdg-open" ("open" on macOS) elsewhere. The program is started
// directly with an argument vector, never through a shell (on Windows a bare name is looked up
// on PATH only, never in the current directory), and its standard input and output go to the
// null device (its errors stay on standard error). $BROWSER may list alternatives separated by
// ":" (";" on Windows), tried in order until one starts: an entry whose program is not there or
// may not be run (on Windows also a batch file that is not there) is passed over, empty entries
// are ignored, and when none starts the opening fails (the system's opener is not tried then).
// An entry is the program's name as a whole (on Windows without the quotes around it, if any),
// and the address is its one argument, unless the entry contains "%s": then it is split into the
// program and its arguments, and every "%s" in them is replaced by the address. Elsewhere it is
// split at blanks; on Windows as a command line (quotes group blanks into a word, as in
// "C:\Program Files\B\b.exe" --new-window %s).
//
// On Windows a batch file (.bat, .cmd) runs in cmd.exe, with every argument quoted and escaped
// for cmd.exe's own rules, so that an address holding "&", "%" or "^" reaches the batch file as
// its one argument; an argument holding a line break is refused there.
bool open_browser(const std::string& url);

namespace detail {

// The words of a Windows command line as a program's C runtime reads them: the first word (the
// program) ends at the first blank outside quotes and takes its backslashes as they are; in the
// others 2n backslashes before a quote are n backslashes and the quote groups, 2n+1 are n and a
// literal quote, and "" inside quotes is one quote.
std::vector<std::string> windows_command_words(std::string_view line);

// The text after "cmd.exe /d /e:on /v:off /s /c " that runs the batch file `script` with `args`,
// each one reaching the batch file as %1, %2, ... whole: the whole command in quotes, the script
// in quotes, each argument in quotes when it holds anything but letters, digits and #$*+-./:?@\_,
// a quote doubled, backslashes doubled before a quote, and every "%" written as "%%cd:~,%" (an
// empty piece of a variable followed by "%") so that no variable is expanded. nullopt when the
// script's name holds a quote or an argument holds a line break or a NUL.
std::optional<std::string> batch_command_text(const std::string& script,
                                              const std::vector<std::string>& args);

}  // namespace detail

}  // namespace ztr_vellum::platform
