#pragma once
// What the dispatcher puts around the work of every command the manifest
// marks as writing into the storage ("writes": true). The areas that know
// the storage provide it (the storage write gate and the own-write scope,
// see commands/writing_scope.h) as a shared-state object of this type; the
// dispatcher itself knows neither.
#include <functional>

#include "dispatch/command_table.h"

namespace vellox {

class WritingScope {
 public:
  virtual ~WritingScope() = default;
  // Runs work (the decoding of the parameters and the command) inside the
  // scope and answers its answer, or answers a refusal without running it.
  virtual Answer run(const CommandEntry& command, const std::function<Answer()>& work) const = 0;
};

}  // namespace vellox
