#pragma once
// Sets or unsets environment variables for the life of the object and restores the earlier
// values afterwards. Tests of one executable run one at a time, so the process environment is
// safe to change here.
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
