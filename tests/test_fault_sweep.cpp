// The fault sweep itself: a run that ends before making the call it was
// meant to fail or crash at is never passed off as a run of that call.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/fault_sweep.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A piece of work of three mutating calls whose last one, the writing of a
// record, is left out when a run finds the record already there; prepare()
// leaves the record of the run before in place unless told to take it away
// (a run whose third call failed or crashed wrote none).
struct RecordOnce {
  TempDir dir;
  bool clean_up = false;  // prepare() takes the record away
  int lost_runs = 0;      // prepare() plants the record for this many runs

  fs::path record() const { return dir / "record"; }
  void prepare() {
    fs::remove(dir / "step");
    if (clean_up) fs::remove(record());
    if (lost_runs > 0) {
      --lost_runs;
      testing::write_bytes(record(), "left behind");
    }
  }
  // "failed" when a call failed, else "ok".
  std::string work() const {
    bool ok = platform::create_dir(platform::outside, dir / "step").ok();
    ok = platform::remove_empty_dir(platform::outside, dir / "step").ok() && ok;
    if (!platform::exists(platform::outside, record()))
      ok = platform::write_new_file(platform::outside, record(), "written").ok() && ok;
    return ok ? "ok" : "failed";
  }
};

struct Case {
  const char* what;
  bool clean_up;
  int lost_runs;  // runs that find a record left over, after the counting run
  bool reported;  // the sweep fails, naming call 3
};
const Case kCases[] = {
    {"a record left behind by every run", false, 0, true},
    {"every run starting afresh", true, 0, false},
    // The two runs of calls 1 and 2 find it too, which misses nothing; the
    // first run of call 3 finds it and is tried again.
    {"a record left behind for the first runs only", true, 3, false},
};

// The work's preparation for one case: the leftovers start after the
// counting run.
std::function<void()> preparing(RecordOnce& work, const Case& c) {
  return [&work, &c, counted = false]() mutable {
    work.prepare();
    if (counted) return;
    counted = true;
    work.lost_runs = c.lost_runs;
  };
}

// Runs the sweep and checks which calls it reached, or that it reported the
// call it never reached.
void expect_sweep(const Case& c, const std::function<void()>& sweep, const std::set<std::uint64_t>& reached) {
  if (c.reported) {
    EXPECT_NONFATAL_FAILURE(sweep(), "never reached mutating call 3 of 3");
    EXPECT_EQ(reached, (std::set<std::uint64_t>{1, 2}));
  } else {
    sweep();
    EXPECT_EQ(reached, (std::set<std::uint64_t>{1, 2, 3}));
  }
}

TEST(FaultSweep, ARunThatNeverReachesItsCallIsTriedAgainThenReportedInProcess) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RecordOnce work{{}, c.clean_up, 0};
    std::set<std::uint64_t> failed_at;
    expect_sweep(
        c,
        [&] {
          testing::sweep_calls(
              "recording", testing::failing(EIO), preparing(work, c), [&] { return work.work(); },
              [&](std::uint64_t k, const std::string& answer) {
                if (k > 0 && answer == "failed") failed_at.insert(k);
              });
        },
        failed_at);
  }
}

TEST(FaultSweep, AChildThatNeverReachesItsCrashIsTriedAgainThenReported) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    RecordOnce work{{}, c.clean_up, 0};
    std::set<std::uint64_t> crashed_at;
    expect_sweep(
        c,
        [&] {
          testing::sweep_calls_in_child(
              "recording", testing::crashing(), preparing(work, c), [&] { return work.work(); },
              [&](std::uint64_t k, const testing::ChildRun& run) {
                if (k > 0 && run.exit_code == testing::kCrashExitCode) crashed_at.insert(k);
              });
        },
        crashed_at);
  }
}

}  // namespace
}  // namespace vellox
