#pragma once
// Opens an address in the user's web browser.
#include <string>

namespace ztr_vellum::platform {

// Starts the browser on `url` and returns whether the program could be started; it does not
// wait for the browser. Only http:// and https:// addresses (scheme in any letter case) are
// opened; anything else returns false and starts nothing.
//
// Windows: ShellExecuteW "open". Elsewhere the program named by $BROWSER when it is set and not
// empty, otherwise "xdg-open" ("open" on macOS). It is started directly with an argument vector,
// never through a shell, and its standard input and output go to the null device (its errors
// stay on standard error). $BROWSER may list alternatives separated by ":"; the first one is
// used. That entry is the program's name as a whole, and the address is its one argument,
// unless the entry contains "%s": then it is split at blanks into the program and its
// arguments, and every "%s" in them is replaced by the address.
bool open_browser(const std::string& url);

}  // namespace ztr_vellum::platform
