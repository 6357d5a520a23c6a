#pragma once
// One environment variable set (or, with nullopt, removed) for a scope and
// restored afterwards.
#include <optional>
#include <string>

namespace vellox::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vellox::testing
