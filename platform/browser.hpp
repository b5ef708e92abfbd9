#pragma once
// Opens an address in the user's web browser.
#include <string>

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
// ":" (";" on Windows); the first one is used. That entry is the program's name as a whole, and the address is its one argument,
// unless the entry contains "%s": then it is split at blanks into the program and its
// arguments, and every "%s" in them is replaced by the address.
bool open_browser(const std::string& url);

}  // namespace ztr_vellum::platform
