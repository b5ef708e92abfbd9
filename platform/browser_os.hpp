#pragma once
// The system's half of the browser opener (browser_posix.cpp, browser_win.cpp); the shared part
// is browser.cpp.
#include <string>
#include <vector>

namespace ztr_vellum::platform::browser_os {

// The separator of alternatives in $BROWSER: the system's path-list separator.
extern const char kAlternatives;

// The words of a $BROWSER entry that holds "%s", before the address is put in.
std::vector<std::string> entry_words(const std::string& entry);

// The program of a $BROWSER entry without "%s".
std::string entry_program(const std::string& entry);

// Starts the program args[0] with the other words as its arguments; does not wait for it.
bool start_program(const std::vector<std::string>& args);

// Opens the address with the system's own opener.
bool open_with_system(const std::string& url);

}  // namespace ztr_vellum::platform::browser_os
