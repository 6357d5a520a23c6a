// Another program moves or deletes a memo while the app saves it, at each
// step of the save: the save never brings the memo back at its old path.
// Either the other program came first and the save answers NOT_FOUND,
// leaving the memo wherever it went with its old text, or the save came
// first and the memo, wherever it went, holds the new text. Nothing is left
// behind either way.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/write.h"
#include "platform/fs.h"
#include "support/fault_sweep.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::CommandReply;
using testing::memo_bytes;
using testing::StorageFixture;

const std::string kMemo = "notes/장보기.md";
const std::string kMoved = "archive/장보기.md";

struct OtherProgram {
  const char* name;
  // What it does to the memo, given the storage root; false when it could
  // not. Runs in a process of its own.
  bool (*act)(const fs::path& root);
  // Where the memo is after the program ran; empty: nowhere.
  std::string memo_after;
};

const OtherProgram kPrograms[] = {
    {"moves it", [](const fs::path& root) { return ::rename((root / kMemo).c_str(), (root / kMoved).c_str()) == 0; },
     kMoved},
    {"deletes it", [](const fs::path& root) { return ::unlink((root / kMemo).c_str()) == 0; }, ""},
};

// Runs the program as a second process and waits for it; true when it did
// what it does.
bool run_other_program(const OtherProgram& program, const fs::path& root) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(program.act(root) ? 0 : 1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct FileSystem {
  const char* name;
  std::function<int(std::uint64_t, std::string_view)> lacks;
};

const FileSystem kFileSystems[] = {
    {"", nullptr},
    {" without exchange", [](std::uint64_t, std::string_view op) { return op == "exchange_paths" ? EINVAL : 0; }},
    {" without hard links", [](std::uint64_t, std::string_view op) { return op == "link_file" ? EPERM : 0; }},
};

class SaveRaces : public ::testing::Test {
 protected:
  void TearDown() override { platform::clear_fault_plan(); }

  static std::unique_ptr<StorageFixture> fresh() {
    auto s = std::make_unique<StorageFixture>();
    s->put(kMemo, old_text());
    s->mkdirs({"archive"});
    return s;
  }
  static std::string old_text() { return memo_bytes({"# 장보기", "- 우유"}); }
  static Json save_args() { return Json{{"path", kMemo}, {"lines", Json::array({"# 장보기", "- 우유", "- 두부"})}}; }
};

TEST_F(SaveRaces, AMemoMovedOrDeletedDuringTheSaveIsNeverBroughtBack) {
  for (const auto& file_system : kFileSystems) {
    for (const auto& program : kPrograms) {
      // The steps: the mutating calls of a save that nobody disturbs; the
      // other program acts right before step k.
      std::string new_text;
      std::unique_ptr<StorageFixture> s;
      std::map<std::string, std::string> before;
      bool ran = false;
      bool acted = false;
      const testing::PlanAt plan_at = [&](std::uint64_t k) {
        platform::FaultPlan plan;
        plan.before_call = [&, k](std::uint64_t call, std::string_view op) {
          if (k != 0 && call == k) {
            acted = run_other_program(program, s->root);
            ran = true;
          }
          return file_system.lacks ? file_system.lacks(call, op) : 0;
        };
        return plan;
      };
      const std::uint64_t steps = testing::sweep_calls(
          std::string("another program ") + program.name + file_system.name, plan_at,
          [&] {
            s.reset();
            s = fresh();
            before = s->snapshot();
            ran = acted = false;
          },
          [&] { return s->call("save_memo_content", save_args()); },
          [&](std::uint64_t k, const CommandReply& reply) {
            if (k == 0) {
              ASSERT_TRUE(reply.ok) << json::dump(reply.value);
              new_text = s->bytes_of(kMemo);
              return;
            }
            const std::string where = std::string("another program ") + program.name + " before step " +
                                      std::to_string(k) + file_system.name;
            ASSERT_TRUE(ran) << where;

            auto now = s->snapshot();
            if (!acted) {
              // The memo was not there to move (set aside under another name
              // for a moment): the save went on, and the memo is where it was.
              ASSERT_TRUE(reply.ok) << where << ": " << json::dump(reply.value);
              EXPECT_EQ(s->bytes_of(kMemo), new_text) << where;
              return;
            }
            EXPECT_FALSE(s->exists(kMemo)) << where << ": the memo is back at its old path";
            std::string text_now;
            if (!program.memo_after.empty()) {
              ASSERT_TRUE(s->exists(program.memo_after)) << where;
              text_now = s->bytes_of(program.memo_after);
              now.erase(program.memo_after);
            }
            if (reply.ok) {
              EXPECT_TRUE(reply.value.value("written", false)) << where;
              if (!program.memo_after.empty()) {
                EXPECT_EQ(text_now, new_text) << where;
              }
            } else {
              EXPECT_EQ(reply.value.value("code", ""), "NOT_FOUND") << where << ": " << json::dump(reply.value);
              if (!program.memo_after.empty()) {
                EXPECT_EQ(text_now, old_text()) << where;
              }
            }
            // Nothing else: no copy, no temporary file, no backup.
            auto rest_before = before;
            rest_before.erase(kMemo);
            EXPECT_EQ(now, rest_before) << where;
          });
      EXPECT_GE(steps, 2u);
    }
  }
}

// The page sends the version of the text it last saw. Another program that
// writes the memo after the save has read it, while the new text goes into
// its temporary file, is seen by the last look before the replacement: its
// text stays and the page hears CONFLICT.
TEST_F(SaveRaces, AnEditWhileTheSaveWritesIsKeptWhenTheSaveKnowsWhatThePageSaw) {
  const std::string theirs = memo_bytes({"# 장보기", "- 우유", "- 바깥에서 쓴 줄"});
  for (const auto& file_system : kFileSystems) {
    auto s = fresh();
    const auto before = s->snapshot();
    CommandReply read = s->call("read_memo_content", Json{{"path", kMemo}});
    ASSERT_TRUE(read.ok);
    Json args = save_args();
    args["version"] = read.value["version"];

    bool acted = false;
    platform::FaultPlan plan;
    plan.before_call = [&](std::uint64_t call, std::string_view op) {
      if (call == 1) {
        std::ofstream(s->root / kMemo, std::ios::binary | std::ios::trunc) << theirs;
        acted = true;
      }
      return file_system.lacks ? file_system.lacks(call, op) : 0;
    };
    platform::set_fault_plan(plan);
    CommandReply reply = s->call("save_memo_content", args);
    platform::clear_fault_plan();
    ASSERT_TRUE(acted) << file_system.name;

    ASSERT_FALSE(reply.ok) << file_system.name;
    EXPECT_EQ(reply.value.value("code", ""), "CONFLICT") << file_system.name;
    auto expected = before;
    expected[kMemo] = theirs;
    EXPECT_EQ(s->snapshot(), expected) << file_system.name << ": the other text, and nothing beside it";
  }
}

}  // namespace
}  // namespace vellox
