#pragma once
// Tables of steps for the tests of the storage watch: each step does
// something to the storage, as another program or the app would, and names
// the batch of changes that the pages must hear of next.
#include <functional>
#include <optional>
#include <span>

#include "error.h"

namespace vellox::testing {

struct ChangeStep {
  const char* what;
  std::function<void()> act;
  Json expected;  // the payload of the next "vellox://storage-changed"
};

// For each step in turn: act, take the next batch (next_batch answers none
// when none came in time), compare it with the step's, then after(step)
// for the test's own checks of that step. Every failure names the step.
// False, after a failure, when a batch did not come: the steps that follow
// would only compare with the wrong batch.
bool run_change_steps(std::span<const ChangeStep> steps, const std::function<std::optional<Json>()>& next_batch,
                      const std::function<void(const ChangeStep&)>& after);

}  // namespace vellox::testing
