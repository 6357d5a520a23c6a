/*
 * Performs each action, then takes one batch; a differing batch is a non-fatal failure, so the
 * after hook and later steps still run, while a missing one ends everything.
 */
#include "support/change_steps.h"

#include <gtest/gtest.h>

namespace vellox::testing {

bool run_change_steps(std::span<const ChangeStep> steps, const std::function<std::optional<Json>()>& next_batch,
                      const std::function<void(const ChangeStep&)>& after) {
  for (const auto& step : steps) {
    step.act();
    auto event = next_batch();
    if (!event) {
      ADD_FAILURE() << step.what << ": no change event came";
      return false;
    }
    EXPECT_EQ(*event, step.expected) << step.what;
    if (after) after(step);
  }
  return true;
}

}  // namespace vellox::testing
