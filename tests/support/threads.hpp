#pragma once
// Facts about the running test process that only the operating system knows.
#include <string>
#include <vector>

namespace zt_test {

struct ThreadName {
  std::string id;    // the system's thread id, as text
  std::string name;  // "" for a thread without a name
};

// The names of this process's threads as the system keeps them (Linux: /proc/self/task/*/comm,
// Windows: GetThreadDescription).
std::vector<ThreadName> thread_names();

// A thread name as the system keeps it: Linux cuts it to 15 bytes, Windows keeps it whole.
std::string kept_thread_name(const std::string& name);

// True inside Wine, where a few system behaviours differ from Windows itself.
bool running_under_wine();

}  // namespace zt_test
