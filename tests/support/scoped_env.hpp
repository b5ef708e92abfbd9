#pragma once
// Sets or unsets environment variables for the life of the object and restores the earlier
// values afterwards. Tests of one executable run one at a time, so the process environment is
// safe to change here.
//
// On Windows both the C runtime's copy of the environment (what _wgetenv reads) and the
// process's own (what a child process inherits) change. The C runtime cannot hold an empty
// value: there, setting "" reads as unset in this process (Wine's runtime may show it as ""
// after a later change), while a child still receives the variable empty.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zt_test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zt_test
