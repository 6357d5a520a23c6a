// The command table as the dispatcher serves it: every built command of the
// manifest is reachable by its exact name, runs the way the manifest says,
// and reports a bad first argument with the decoding text; asynchronous
// commands answer later, on the main thread.
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.h"
#include "host/command_manifest.h"
#include "host/headless_host.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

enum class Arg { None, Required, Optional };

struct Row {
  std::string name;
  ExecKind kind;
  Arg arg;          // the first named argument, if any
  std::string key;  // its JSON key
};

ExecKind exec_kind(std::string_view kind) {
  if (kind == "async_whole") return ExecKind::AsyncWhole;
  if (kind == "async_resolver") return ExecKind::AsyncResolver;
  return ExecKind::Sync;
}

// Every command of the manifest, with its first named argument (one
// whose type allows null may be left out).
const std::vector<Row>& table_rows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    for (const auto& command : host::command_manifest()) {
      Row row{std::string(command.name), exec_kind(command.kind), Arg::None, ""};
      if (!command.arguments.empty()) {
        const auto& first = command.arguments.front();
        row.key = std::string(first.key);
        row.arg = first.type.find("null") == std::string_view::npos ? Arg::Required : Arg::Optional;
      }
      out.push_back(std::move(row));
    }
    return out;
  }();
  return rows;
}

struct Call {
  bool dispatched = false;
  bool answered_in_dispatch = false;
  int answers = 0;
  bool ok = false;
  Json value;
  std::thread::id thread;
};

class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest() {
    host->add_window("main");
    ctx = build_app_context(host);
    host->set_hooks(ctx->hooks);
  }

  // Dispatches from the main thread; the call records every answer.
  std::shared_ptr<Call> dispatch(const std::string& name, Payload payload) {
    auto call = std::make_shared<Call>();
    Invoke invoke;
    invoke.command = name;
    invoke.payload = std::move(payload);
    invoke.window = "main";
    invoke.resolver = [call](bool ok, Json value) {
      ++call->answers;
      call->ok = ok;
      call->value = std::move(value);
      call->thread = std::this_thread::get_id();
    };
    call->dispatched = ctx->dispatcher.dispatch_command(std::move(invoke));
    call->answered_in_dispatch = call->answers > 0;
    return call;
  }

  // A synchronous command has answered when dispatch returns; an
  // asynchronous one is waited for.
  void settle(const Row& row, const std::shared_ptr<Call>& call) {
    if (row.kind == ExecKind::Sync) {
      EXPECT_TRUE(call->answered_in_dispatch);
    } else {
      ASSERT_TRUE(host->run_until([&] { return call->answers > 0; }));
      host->run_until_idle();
    }
  }

  testing::ScopedUserDirs dirs;
  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  std::unique_ptr<AppContext> ctx;
};

TEST_F(CommandTableTest, EveryCommandIsInTheTableWithItsWayOfRunning) {
  for (const auto& row : table_rows()) {
    const CommandEntry* entry = ctx->commands->find(row.name);
    ASSERT_NE(entry, nullptr) << row.name;
    EXPECT_EQ(entry->kind, row.kind) << row.name;
  }
}

// A first argument that is missing, of the wrong type or sent as bytes stops
// the command before its work with the decoding text.
TEST_F(CommandTableTest, BadFirstArgumentIsAnsweredWithTheDecodingText) {
  for (const auto& row : table_rows()) {
    if (row.arg == Arg::None) continue;
    SCOPED_TRACE(row.name);
    const std::string prefix = "invalid args `" + row.key + "` for command `" + row.name + "`: ";

    if (row.arg == Arg::Required) {
      auto missing = dispatch(row.name, Json::object());
      ASSERT_TRUE(missing->dispatched);
      settle(row, missing);
      EXPECT_FALSE(missing->ok);
      EXPECT_EQ(missing->value, prefix + "command " + row.name + " missing required key " + row.key);
    }

    auto bytes = dispatch(row.name, Bytes{1, 2});
    settle(row, bytes);
    EXPECT_EQ(bytes->answers, 1);
    EXPECT_EQ(bytes->value, prefix + "command " + row.name + " expected a value for key " + row.key +
                                " but the IPC call used a bytes payload");

    // No kind of argument takes an array of objects.
    auto wrong = dispatch(row.name, Json{{row.key, Json::array({Json::object()})}});
    settle(row, wrong);
    EXPECT_EQ(wrong->answers, 1);
    EXPECT_FALSE(wrong->ok);
    ASSERT_TRUE(wrong->value.is_string()) << wrong->value.dump();
    EXPECT_EQ(wrong->value.get<std::string>().rfind(prefix, 0), 0u) << wrong->value.dump();
  }
}

// Every command answers exactly once: a synchronous one before dispatch
// returns, an asynchronous one afterwards, on the main thread. Without a
// connected storage most of them answer an error; what matters is the answer.
TEST_F(CommandTableTest, EveryNameReachesItsCommandWhichAnswersOnceOnTheMainThread) {
  for (const auto& row : table_rows()) {
    SCOPED_TRACE(row.name);
    host->add_window("main");
    auto call = dispatch(row.name, Json::object());
    ASSERT_TRUE(call->dispatched);
    if (row.kind == ExecKind::Sync) {
      EXPECT_TRUE(call->answered_in_dispatch);
    } else {
      EXPECT_FALSE(call->answered_in_dispatch);
      ASSERT_TRUE(host->run_until([&] { return call->answers > 0; }));
    }
    host->run_until_idle();
    EXPECT_EQ(call->answers, 1);
    EXPECT_EQ(call->thread, std::this_thread::get_id());
  }
}

TEST_F(CommandTableTest, TwoCallsOfAnAsynchronousCommandRunAsTwoTasksWithTheirOwnAnswers) {
  auto first = dispatch("storage_stats", Json::object());
  auto second = dispatch("storage_stats", Json::object());
  EXPECT_FALSE(first->answered_in_dispatch);
  EXPECT_FALSE(second->answered_in_dispatch);
  ASSERT_TRUE(host->run_until([&] { return first->answers > 0 && second->answers > 0; }));
  host->run_until_idle();
  EXPECT_EQ(first->answers, 1);
  EXPECT_EQ(second->answers, 1);
  EXPECT_EQ(first->thread, std::this_thread::get_id());
  EXPECT_EQ(second->thread, std::this_thread::get_id());
}

TEST_F(CommandTableTest, NamesAreMatchedExactly) {
  for (std::string name : {"Load_tree", "load_tree ", " load_tree", "load_tre", "load_treee", "LOAD_TREE", "",
                           "app_version\n", "app-version"}) {
    auto call = dispatch(name, Json::object());
    EXPECT_FALSE(call->dispatched) << name;
    EXPECT_EQ(call->answers, 0) << name;
  }
  EXPECT_EQ(command_not_found_text("Load_tree"), "Command Load_tree not found");
}

}  // namespace
}  // namespace vellox
