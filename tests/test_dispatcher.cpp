// The command dispatcher: selection by name, shared state, the calling
// window and the application, and what the work's results and failures
// become. The commands are the test doubles of the dispatcher fixture.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "dispatch/dispatcher.h"
#include "json/write.h"
#include "support/dispatcher_fixture.h"

namespace vellox {
namespace {

using testing::Counter;
using testing::DispatcherTest;
using testing::NeverRegistered;
using testing::Outcome;

// ---- selection

TEST_F(DispatcherTest, OnlyTheExactNameSelectsACommand) {
  // The name ending in a NUL needs its length given: nine letters plus the NUL make 10. Built from
  // the literal alone, the string would stop at the NUL and be the exact name.
  const std::string near_misses[] = {"Memo_info", "MEMO_INFO", "memo_info ", " memo_info", "memo_inf",
                                     "memo_infoo", "", std::string("memo_info\0", 10), "memo-info"};
  for (const auto& name : near_misses) {
    Outcome out;
    Invoke invoke = make_invoke(name, Json{{"path", "a.md"}}, out);
    // std::move only permits the dispatcher to take the call. On a miss it returns false without
    // taking anything, which is why invoke can be read again below.
    EXPECT_FALSE(dispatcher->dispatch_command(std::move(invoke))) << name;
    host->run_until_idle();
    EXPECT_EQ(out.answers, 0) << name;
    // Left untouched for the caller's "not found" answer.
    EXPECT_EQ(invoke.command, name);
    ASSERT_TRUE(invoke.resolver) << name;
    // The resolver still works after the miss, so the caller can give the one answer itself; it
    // lands in out.
    invoke.resolver(false, Json(command_not_found_text(invoke.command)));
    EXPECT_EQ(out.value, Json("Command " + name + " not found"));
  }
  EXPECT_EQ(work_runs, 0);
}

TEST_F(DispatcherTest, TableLooksUpExactNames) {
  const CommandTable& t = dispatcher->table();
  EXPECT_TRUE(t.contains("memo_info"));
  EXPECT_FALSE(t.contains("Memo_info"));
  // The kind records how a command was registered. find is dereferenced unchecked here, so these
  // three names must stay in the fixture's table.
  EXPECT_EQ(t.find("search_memos")->kind, ExecKind::AsyncWhole);
  EXPECT_EQ(t.find("empty_trash")->kind, ExecKind::AsyncResolver);
  EXPECT_EQ(t.find("memo_info")->kind, ExecKind::Sync);
}

TEST(CommandTableTest, ANameRegisteredTwiceIsRefused) {
  CommandTable t;
  t.sync("app_version", [] { return "1"; });
  EXPECT_THROW(t.sync("app_version", [] { return "2"; }), std::logic_error);
  // The name is taken across all kinds: one registered as synchronous cannot be registered again
  // as asynchronous. The size of 1 shows that neither refused attempt added an entry.
  EXPECT_THROW(t.async_resolver("app_version", [] { return "2"; }), std::logic_error);
  EXPECT_EQ(t.size(), 1u);
}

// ---- shared state, application handle, calling window

TEST_F(DispatcherTest, SharedStateIsHandedOverAndKeepsItsValue) {
  // The command answers with the raised count and its path. The count goes from 1 to 2 over two
  // calls, so both worked on the same Counter, the one the test reads from state.
  EXPECT_EQ(call_json("count_up", R"({"path":"a"})").value, Json::parse(R"([1,"a"])"));
  EXPECT_EQ(call_json("count_up", R"({"path":"b"})").value, Json::parse(R"([2,"b"])"));
  EXPECT_EQ(state->try_get<Counter>()->value, 2);
}

TEST_F(DispatcherTest, UnregisteredStateAnswersItsTextInDeclarationOrder) {
  // The state comes first: its failure is reported although path is missing too.
  Outcome first = call_json("state_first", "{}");
  EXPECT_FALSE(first.ok);
  EXPECT_EQ(first.value, Json("state `index` of command `state_first` was never registered"));
  // The text comes first: the missing key is reported, the state never looked at.
  Outcome second = call_json("text_first", "{}");
  EXPECT_EQ(second.value,
            Json("invalid args `path` for command `text_first`: command text_first missing required key path"));
  // With path present, decoding gets past the text and reaches the state, which now fails.
  // Arguments are resolved in order and the first failure ends the call.
  Outcome third = call_json("text_first", R"({"path":"a"})");
  EXPECT_EQ(third.value, Json("state `index` of command `text_first` was never registered"));
  // None of the three calls reached the work, since one unresolved argument is enough to keep it
  // from starting.
  EXPECT_EQ(work_runs, 0);
}

TEST_F(DispatcherTest, CommandsSeeTheCallingWindowAndTheApplication) {
  // The label comes from the window the call was made from; the payload is empty and says nothing
  // about it.
  EXPECT_EQ(call_json("calling_window", "{}", "sticky-abc123").value,
            Json::parse(R"({"label":"sticky-abc123","exists":true})"));
  EXPECT_EQ(call_json("calling_window", "{}", "main").value, Json::parse(R"({"label":"main","exists":true})"));
}

TEST(StateRegistryTest, TheFirstRegistrationOfATypeStays) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_get<Counter>(), nullptr);
  auto first = std::make_shared<Counter>();
  EXPECT_TRUE(registry.manage(first));
  EXPECT_FALSE(registry.manage(std::make_shared<Counter>()));
  // The type is spelled out because nullptr gives the compiler nothing to deduce it from.
  EXPECT_FALSE(registry.manage<Counter>(nullptr));
  // This compares pointers, so it shows that the first object itself is kept, not an equal copy or
  // the later one.
  EXPECT_EQ(registry.try_get<Counter>(), first);
  EXPECT_EQ(registry.try_get<NeverRegistered>(), nullptr);
  EXPECT_EQ(registry.size(), 1u);
}

// ---- results and failures of the work

TEST_F(DispatcherTest, ResultsAndErrorsOfTheWorkBecomeAnswers) {
  Outcome not_found = call_json("not_found", "{}");
  EXPECT_FALSE(not_found.ok);
  EXPECT_EQ(json::dump(not_found.value),
            R"({"code":"NOT_FOUND","detail":"a/b.md","message":"파일을 찾을 수 없습니다"})");

  // Not every error is an object with a code: this refusal reaches the page as a bare string.
  Outcome refused = call_json("shell_refuses", "{}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("창을 닫지 못함"));

  // Work that returns nothing still answers, with success and null, so the caller is not left
  // waiting.
  Outcome nothing = call_json("no_value", "{}");
  EXPECT_TRUE(nothing.ok);
  EXPECT_TRUE(nothing.value.is_null());
}

TEST_F(DispatcherTest, AThrowingCommandStillAnswersOnceWithTheIoError) {
  // The exception does not escape through the call. It becomes an ordinary failed answer with the
  // code IO and its text as the detail.
  Outcome out = call_json("throws", "{}");
  EXPECT_EQ(out.answers, 1);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(json::dump(out.value), R"({"code":"IO","detail":"boom","message":"파일 작업 중 오류가 발생했습니다"})");
}

// ---- the commands that write into the storage

TEST_F(DispatcherTest, TheCommandsTheManifestMarksAsWritingRunInsideTheWritingScopeAndNoOthers) {
  EXPECT_TRUE(dispatcher->table().find("rename_memo")->writes);
  EXPECT_FALSE(dispatcher->table().find("memo_info")->writes);
  // A name the manifest does not hold writes nothing.
  EXPECT_FALSE(dispatcher->table().find("count_up")->writes);

  Outcome renamed = call_json("rename_memo", R"({"path": "a.md", "newName": "b"})");
  EXPECT_TRUE(renamed.ok);
  EXPECT_EQ(renamed.value, Json::array({"a.md", "b"}));
  EXPECT_TRUE(call_json("memo_info", R"({"path": "a.md"})").ok);
  // An asynchronous one passes it on its task.
  Outcome cleaned = call_json("daily_image_cleanup", "{}");
  EXPECT_TRUE(cleaned.ok);
  EXPECT_EQ(cleaned.value, Json(7));
  // The list is in running order. memo_info ran between the two and is absent, so it did not pass
  // through the scope.
  EXPECT_EQ(writing_scope->ran(), (std::vector<std::string>{"rename_memo", "daily_image_cleanup"}));
}

TEST_F(DispatcherTest, AWritingCommandTheScopeRefusesAnswersTheRefusalAndNeverRuns) {
  writing_scope->refuse = true;
  Outcome out = call_json("rename_memo", R"({"path": "a.md", "newName": "b"})");
  EXPECT_EQ(out.answers, 1);
  EXPECT_FALSE(out.ok);
  // The scope's refusal is handed on as it stands, without being wrapped in an IO error.
  EXPECT_EQ(out.value, Json("refused by the scope"));
  EXPECT_EQ(work_runs, 0);
  // The others go on.
  EXPECT_TRUE(call_json("memo_info", R"({"path": "a.md"})").ok);
}

TEST_F(DispatcherTest, WithoutAWritingScopeAWritingCommandIsRefusedNotRunUnguarded) {
  // An empty registry, so the dispatcher built on it finds no writing scope.
  auto bare = std::make_shared<StateRegistry>();
  CommandTable writing;
  // The table reuses names from the manifest, because the writing mark goes by name. Both commands
  // only count their runs, so work_runs tells whether one was let through.
  writing.sync("rename_memo", [this](std::string, std::string) { ++work_runs; }, arg::text("path"),
               arg::text("newName"));
  writing.sync("memo_info", [this](std::string) { ++work_runs; }, arg::text("path"));
  // This replaces the fixture's dispatcher, so call_json below goes through the new table. The
  // table becomes const here, which means commands have to be registered before this point.
  dispatcher = std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(std::move(writing)),
                                            AppHandle(host, bare));

  Outcome out = call_json("rename_memo", R"({"path": "a.md", "newName": "b"})");
  EXPECT_EQ(out.answers, 1);
  EXPECT_FALSE(out.ok);
  // A missing scope makes a writing command fail instead of running without it.
  EXPECT_EQ(out.value["code"], "IO");
  EXPECT_EQ(work_runs, 0);
  EXPECT_TRUE(call_json("memo_info", R"({"path": "a.md"})").ok);
  // The count rises from 0 to 1 through memo_info alone, which needs no scope.
  EXPECT_EQ(work_runs, 1);
}

}  // namespace
}  // namespace vellox
