// The pages' synchronous commands on the command lane, as the desktop app
// runs them: off the thread that dispatches them (the window's), which so
// never waits for one, one after another in the order they came. A command
// whose volume answers is waited for however long it takes; one still
// running once the bound is spent where nothing answers for it is given up:
// answered as a storage that does not answer, and nothing it does after that
// lands. The end of the app does not wait for it. A file call held by the
// test's fault plan stands for a volume that holds it; the volume that stops
// answering itself (a FUSE drive whose daemon is stopped) is in
// test_dead_volume.cpp.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/command_lane.h"
#include "platform/bounded_look.h"
#include "platform/fs.h"
#include "session_end/close_guard.h"
#include "storage/write_gate.h"
#include "support/process.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

using testing::CommandReply;

// The first mutating file call of whatever runs is held until let go of (a
// minute at most), as a volume that does not answer holds it.
class HeldCall {
 public:
  HeldCall() {
    platform::FaultPlan plan;
    plan.before_call = [state = state_](std::uint64_t, std::string_view) {
      if (state->taken.exchange(true)) return 0;
      state->holding.store(true);
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!state->let_go.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      state->holding.store(false);
      return 0;
    };
    platform::set_fault_plan(plan);
  }
  ~HeldCall() { let_go(); }

  bool holding() const { return state_->holding.load(); }
  void let_go() { state_->let_go.store(true); }

 private:
  struct State {
    std::atomic<bool> taken{false};
    std::atomic<bool> holding{false};
    std::atomic<bool> let_go{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A look at the volume of path left waiting until let go of, as one at a
// volume that stopped answering is: from then on that volume does not
// answer (platform/bounded_look.h).
class SilentVolume {
 public:
  explicit SilentVolume(std::filesystem::path path) : path_(std::move(path)) {
    const auto let_go = let_go_;
    const auto look = platform::look_on_other_volume(path_, [let_go] {
      while (!let_go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    });
    EXPECT_FALSE(look.has_value());
    EXPECT_TRUE(platform::left_waiting_at(path_));
  }
  ~SilentVolume() {
    let_go_->store(true);
    EXPECT_TRUE(testing::wait_for([&] { return !platform::left_waiting_at(path_); }));
  }

 private:
  std::filesystem::path path_;
  std::shared_ptr<std::atomic<bool>> let_go_ = std::make_shared<std::atomic<bool>>(false);
};

// A call dispatched without serving the main thread: its answer, once
// it has come.
struct Sent {
  std::shared_ptr<std::optional<CommandReply>> reply = std::make_shared<std::optional<CommandReply>>();
};

class CommandLaneTest : public testing::AppTest {
 protected:
  CommandLaneTest() { context->dispatcher.run_sync_commands_on_lane(); }

  Sent send(const std::string& command, Json args, std::vector<int>* order = nullptr, int n = 0) {
    Sent sent;
    Invoke invoke;
    invoke.command = command;
    invoke.payload = std::move(args);
    invoke.window = "main";
    invoke.resolver = [reply = sent.reply, order, n](bool ok, Json value) {
      reply->emplace(CommandReply{ok, std::move(value)});
      if (order) order->push_back(n);
    };
    EXPECT_TRUE(context->dispatcher.dispatch_command(std::move(invoke)));
    return sent;
  }
  bool answered(const Sent& sent) {
    return host->run_until([&] { return sent.reply->has_value(); }, testing::kNoAnswerAfter);
  }
  std::uint32_t stored_width() { return config().sidebar_width; }
};

TEST_F(CommandLaneTest, TheDispatchingThreadNeverWaitsAndTheAnswersComeInTheOrderTheCommandsCame) {
  HeldCall held;
  std::vector<int> order;
  std::vector<Sent> sent;
  // The first holds its file call; every one is taken at once all the same.
  for (int i = 0; i < 12; ++i) sent.push_back(send("save_sidebar_width", Json{{"width", 300 + i}}, &order, i));
  EXPECT_TRUE(testing::wait_for([&] { return held.holding(); }));
  host->run_until_idle();
  EXPECT_TRUE(order.empty()) << "answered while the first command still ran";
  held.let_go();
  ASSERT_TRUE(answered(sent.back()));
  std::vector<int> expected;
  for (int i = 0; i < 12; ++i) {
    expected.push_back(i);
    ASSERT_TRUE(sent[i].reply->has_value()) << i;
    EXPECT_TRUE(sent[i].reply->value().ok) << i;
    EXPECT_EQ(sent[i].reply->value().value, Json(300 + i)) << i;
  }
  EXPECT_EQ(order, expected);
  EXPECT_EQ(stored_width(), 311u);
}

// What only sets or reads the app's memory is answered at once where it is
// dispatched, past the commands queued on the lane: the close guard must
// hold the moment the page sets it, for a quit or the session's end that
// comes then.
TEST_F(CommandLaneTest, WhatOnlySetsTheAppsMemoryIsAnsweredAtOncePastTheCommandsQueued) {
  HeldCall held;
  const Sent queued = send("save_sidebar_width", Json{{"width", 377}});
  EXPECT_TRUE(testing::wait_for([&] { return held.holding(); }));
  const auto guard = context->state().try_get<CloseGuard>();
  ASSERT_TRUE(guard);
  const std::vector<std::pair<std::string, Json>> at_once = {
      {"set_close_guard", Json{{"active", true}}},
      {"backup_cancel", Json::object()},
      {"app_version", Json::object()},
      {"startup_elapsed_ms", Json::object()},
      {"session_saves_done", Json::object()},
  };
  for (const auto& [command, args] : at_once) {
    const Sent sent = send(command, args);
    ASSERT_TRUE(sent.reply->has_value()) << command << " waited for the lane";
    EXPECT_TRUE(sent.reply->value().ok) << command;
  }
  EXPECT_TRUE(guard->active.load());
  EXPECT_FALSE(queued.reply->has_value());
  held.let_go();
  ASSERT_TRUE(answered(queued));
  EXPECT_EQ(queued.reply->value().value, Json(377));
}

TEST_F(CommandLaneTest, ACommandGivenUpIsAnsweredAsAStorageThatDoesNotAnswerAndNothingItDoesLands) {
  const std::uint32_t before = stored_width();
  // The folder of the app's records is the one it works in; its volume does
  // not answer when asked after: once the bound is spent the command is
  // given up, though its call is still held.
  SilentVolume silent(app_data());
  HeldCall held;
  const Sent given_up = send("save_sidebar_width", Json{{"width", 333}});
  ASSERT_TRUE(answered(given_up));
  EXPECT_TRUE(held.holding());
  EXPECT_FALSE(given_up.reply->value().ok);
  EXPECT_EQ(given_up.reply->value().value, (Json{{"code", "STORAGE_MISSING"},
                                                 {"detail", app_data().native()},
                                                 {"message", "저장 폴더가 응답하지 않습니다"},
                                                 {"reason", "notAnswering"}}));
  EXPECT_EQ(commands_left_waiting(), 1u);

  // Once its call goes on, nothing of it lands; the lane has gone on
  // meanwhile with a thread of its own.
  held.let_go();
  EXPECT_TRUE(testing::wait_for([] { return commands_left_waiting() == 0; }));
  EXPECT_EQ(stored_width(), before);
  platform::clear_fault_plan();
  const Sent next = send("save_sidebar_width", Json{{"width", 344}});
  ASSERT_TRUE(answered(next));
  EXPECT_TRUE(next.reply->value().ok);
  EXPECT_EQ(next.reply->value().value, Json(344));
  EXPECT_EQ(stored_width(), 344u);
}

TEST_F(CommandLaneTest, TheEndOfTheAppDoesNotWaitForACommandGivenUp) {
  const std::uint32_t before = stored_width();
  SilentVolume silent(app_data());
  HeldCall held;
  const Sent given_up = send("save_sidebar_width", Json{{"width", 355}});
  EXPECT_TRUE(testing::wait_for([&] { return held.holding(); }));
  // One not started yet when the end comes is answered as the end answers.
  const Sent not_started = send("save_sidebar_width", Json{{"width", 366}});
  context.reset();
  EXPECT_TRUE(held.holding()) << "the end waited for the command";
  host->run_until_idle();
  ASSERT_TRUE(given_up.reply->has_value());
  EXPECT_EQ(given_up.reply->value().value.value("reason", ""), "notAnswering");
  ASSERT_TRUE(not_started.reply->has_value());
  EXPECT_FALSE(not_started.reply->value().ok);
  EXPECT_EQ(not_started.reply->value().value,
            app_error_to_json(AppError::of(ErrorCode::Io, std::string("프로그램을 끝내는 중이라 실행하지 않았습니다"))));
  held.let_go();
  EXPECT_TRUE(testing::wait_for([] { return commands_left_waiting() == 0; }));
  EXPECT_EQ(stored_width(), before);
  restart();
}

class CommandLaneOnStorage : public testing::StorageTest {
 protected:
  CommandLaneOnStorage() { context->dispatcher.run_sync_commands_on_lane(); }
};

// A disk spinning up, a large storage: its volume answers when asked after,
// so the command is waited for past the bound, and its answer is its own.
TEST_F(CommandLaneOnStorage, ACommandOnAVolumeThatAnswersIsWaitedForHoweverLong) {
  put("m.md", testing::memo_bytes({"# 메모", "첫 줄"}));
  const Json read = call("read_memo_content", Json{{"path", "m.md"}}).value;
  platform::FaultPlan plan;
  plan.before_call = [](std::uint64_t call, std::string_view) {
    if (call == 1) std::this_thread::sleep_for(2 * kLaneBound);
    return 0;
  };
  platform::set_fault_plan(plan);
  const CommandReply saved = call("save_memo_content", Json{{"path", "m.md"},
                                                           {"lines", Json::array({"# 메모", "늦게 쓴 줄"})},
                                                           {"version", read["version"]}});
  EXPECT_TRUE(saved.ok) << saved.value.dump();
  EXPECT_EQ(bytes_of("m.md"), testing::memo_bytes({"# 메모", "늦게 쓴 줄"}));
  EXPECT_EQ(commands_left_waiting(), 0u);
}

// Another look at the storage's volume under way, within its wait (the
// recent list's, a search's on other volumes): the volume is not taken for
// one that does not answer. The storage's commands run as ever, and a
// command asked after meanwhile is not given up.
TEST_F(CommandLaneOnStorage, ALookAtTheStoragesVolumeStillWithinItsWaitKeepsNoCommandOff) {
  put("m.md", testing::memo_bytes({"# 메모", "첫 줄"}));
  const std::filesystem::path root = *config().current_storage;
  std::atomic<bool> looking = false;
  std::atomic<bool> let_go = false;
  std::thread other([&] {
    std::vector<platform::detail::Look> looks;
    looks.push_back({root, [&] {
                       looking = true;
                       while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                     }});
    EXPECT_EQ(platform::detail::run_looks(std::move(looks), std::chrono::minutes(1)), std::vector<bool>{true});
  });
  ASSERT_TRUE(testing::wait_for([&] { return looking.load(); }));
  EXPECT_FALSE(platform::left_waiting_at(root));
  EXPECT_TRUE(platform::volumes_answer({root}, platform::kLeastWaitPerLook));
  const CommandReply read = call("read_memo_content", Json{{"path", "m.md"}});
  EXPECT_TRUE(read.ok) << read.value.dump();
  let_go = true;
  other.join();
}

// The volume stops answering while the save is under way (its file call
// held): the save is given up, and holds nothing that others wait for. The
// storage's write gate, which a restore or a move closes, waits for it no
// more, though its call is still held; once the call goes on, nothing of
// the save lands.
TEST_F(CommandLaneOnStorage, ACommandGivenUpLetsGoOfTheStoragesWriteGate) {
  put("m.md", testing::memo_bytes({"# 메모", "첫 줄"}));
  const Json read = call("read_memo_content", Json{{"path", "m.md"}}).value;
  HeldCall held;
  auto reply = std::make_shared<std::optional<CommandReply>>();
  Invoke invoke;
  invoke.command = "save_memo_content";
  invoke.payload = Json{{"path", "m.md"}, {"lines", Json::array({"# 메모", "멈춘 동안"})}, {"version", read["version"]}};
  invoke.window = "main";
  invoke.resolver = [reply](bool ok, Json value) { reply->emplace(CommandReply{ok, std::move(value)}); };
  ASSERT_TRUE(context->dispatcher.dispatch_command(std::move(invoke)));
  ASSERT_TRUE(testing::wait_for([&] { return held.holding(); }));
  SilentVolume silent(*config().current_storage);
  ASSERT_TRUE(host->run_until([&] { return reply->has_value(); }, testing::kNoAnswerAfter));
  EXPECT_EQ(reply->value().value.value("reason", ""), "notAnswering") << reply->value().value.dump();

  std::atomic<bool> closed = false;
  std::thread closer([&] {
    storage::StorageWriteLock gate("복원하는 중");
    closed = true;
  });
  EXPECT_TRUE(testing::wait_for([&] { return closed.load(); })) << "the gate waited for the command given up";
  EXPECT_TRUE(held.holding());
  held.let_go();
  closer.join();
  EXPECT_TRUE(testing::wait_for([] { return commands_left_waiting() == 0; }));
  EXPECT_EQ(bytes_of("m.md"), testing::memo_bytes({"# 메모", "첫 줄"}));
}

}  // namespace
}  // namespace vellox
