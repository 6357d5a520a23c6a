// The command dispatcher: selection by name, argument decoding and its error
// texts, shared state, answers of synchronous and asynchronous commands, and
// the blocking pool. The commands here are test doubles with the argument
// shapes of the real table.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <functional>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "dispatch/dispatcher.h"
#include "host/headless_host.h"
#include "json/read.h"
#include "json/write.h"
#include "text/unicode.h"

namespace vellox {
namespace {

enum class Color { Yellow, Pink };

Result<Color, std::string> read_color(const Json& v) {
  if (!v.is_string()) return err(json::invalid_type(v, "a color name"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "yellow") return Color::Yellow;
  if (s == "pink") return Color::Pink;
  return err("unknown variant `" + s + "`, expected one of `yellow`, `pink`");
}

struct Counter {
  std::atomic<int> value{0};
};
struct NeverRegistered {};

// Opens once; every waiter passes from then on.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Outcome {
  bool dispatched = false;
  bool answered_in_dispatch = false;
  int answers = 0;
  bool ok = false;
  Json value;
  std::thread::id answer_thread;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    host->add_window("main");
    host->add_window("sticky-abc123");
    state->emplace<Counter>();
    register_commands();
    dispatcher = std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(std::move(table)),
                                              AppHandle(host, state));
  }

  ~DispatcherTest() override {
    // Nothing may stay blocked on a gate after a failed assertion.
    gate.open();
  }

  void register_commands() {
    table.sync("memo_info", [this](std::string path) {
      ++work_runs;
      return Json{{"path", path}};
    }, arg::text("path"));
    table.sync("rename_memo", [](std::string path, std::string name) { return Json::array({path, name}); },
               arg::text("path"), arg::text("newName"));
    table.sync("save_last_memo", [](std::optional<std::string> path) -> Json {
      return path ? Json(*path) : Json(nullptr);
    }, arg::optional_text("path"));
    table.sync("save_sidebar_width", [](std::uint32_t width) { return width; }, arg::u32("width"));
    table.sync("set_close_guard", [](bool active) { return active; }, arg::flag("active"));
    table.sync("save_expanded_folders", [](std::vector<std::string> folders) { return folders; },
               arg::text_list("folders"));
    table.sync("set_sticky_color", [](Color c) { return c == Color::Pink ? "pink" : "yellow"; },
               arg::value<Color>("color", read_color));
    table.sync("app_version", [this]() -> std::string {
      ++work_runs;
      return "1.1.0";
    });
    table.sync("import_image_data", [](const Payload& body) -> Json {
      if (auto* bytes = std::get_if<Bytes>(&body)) return Json{{"bytes", bytes->size()}};
      return Json{{"json", std::get<Json>(body)}};
    }, arg::raw_body());
    table.sync("count_up", [](std::shared_ptr<Counter> c, std::string path) {
      return Json::array({++c->value, path});
    }, arg::state<Counter>("counter"), arg::text("path"));
    table.sync("state_first", [this](std::shared_ptr<NeverRegistered>, std::string) { ++work_runs; },
               arg::state<NeverRegistered>("index"), arg::text("path"));
    table.sync("text_first", [this](std::string, std::shared_ptr<NeverRegistered>) { ++work_runs; },
               arg::text("path"), arg::state<NeverRegistered>("index"));
    table.sync("calling_window", [](AppHandle app, std::string label) {
      return Json{{"label", label}, {"exists", app.host().window_exists(label)}};
    }, arg::app(), arg::window());
    table.sync("not_found", []() -> AppResult<Json> {
      return err(AppError::of(ErrorCode::NotFound, std::string("a/b.md")));
    });
    table.sync("shell_refuses", []() -> Result<void, std::string> { return err(std::string("창을 닫지 못함")); });
    table.sync("no_value", []() -> AppResult<void> { return {}; });
    table.sync("throws", []() -> Json { throw std::runtime_error("boom"); });

    table.async_whole("search_memos", [this](std::string query) {
      worker_thread = std::this_thread::get_id();
      gate.wait();
      return query;
    }, arg::text("query"));
    table.async_whole("pin_both", [this](std::string path) {
      // Returns only once both calls run at the same time.
      std::unique_lock lock(both_mutex);
      ++both_running;
      both_cv.notify_all();
      const bool together = both_cv.wait_for(lock, std::chrono::seconds(30), [&] { return both_running >= 2; });
      return Json{{"path", path}, {"together", together}};
    }, arg::text("path"));
    table.async_resolver("empty_trash", []() -> AppResult<Json> {
      return run_blocking([]() -> AppResult<Json> { throw std::runtime_error("disk on fire"); });
    });
    table.async_resolver("storage_stats", []() -> AppResult<Json> {
      const auto caller = std::this_thread::get_id();
      auto r = run_blocking([&] {
        return Json{{"blocking", Runtime::shared().on_blocking_thread()},
                    {"other_thread", std::this_thread::get_id() != caller}};
      });
      if (!r) return err(std::move(r).error());
      return std::move(r).value();
    });
    table.async_resolver("backup_check", []() -> AppResult<void> {
      return run_blocking([]() -> AppResult<void> { return err(AppError::of(ErrorCode::DiskFull)); });
    });
    table.async_resolver("daily_image_cleanup", []() { return 7; });
    // Answers written as JSON text by the command itself.
    table.sync("raw_tree", []() -> AppResult<RawJson> { return RawJson{kRawText}; });
    table.async_resolver("raw_async", []() -> AppResult<RawJson> { return RawJson{kRawText}; });
    table.sync("raw_failed", []() -> AppResult<RawJson> {
      return err(AppError::of(ErrorCode::NotFound, std::string("a/b.md")));
    });
    table.sync("raw_broken", []() { return RawJson{"{\"tree\":"}; });
  }

  // Spaced and escaped unlike json::dump, so that a pass through a value
  // would show.
  static constexpr const char* kRawText = "{\"tree\": [1, 2.50, \"\\u00e9\"], \"a\":null}";

  // Dispatches with a resolver that takes the answer as text, as the shell's
  // reply to the page does; runs the main loop until it came.
  struct TextOutcome {
    int answers = 0;
    bool ok = false;
    std::string text;
    std::thread::id answer_thread;
  };
  TextOutcome call_text(const std::string& command, Json payload = Json::object()) {
    TextOutcome out;
    Invoke invoke;
    invoke.command = command;
    invoke.payload = std::move(payload);
    invoke.window = "main";
    invoke.resolver = Resolver::as_text([&out](bool ok, std::string text) {
      ++out.answers;
      out.ok = ok;
      out.text = std::move(text);
      out.answer_thread = std::this_thread::get_id();
    });
    EXPECT_TRUE(dispatcher->dispatch_command(std::move(invoke))) << command;
    host->run_until([&] { return out.answers > 0; }, std::chrono::seconds(60));
    host->run_until_idle();
    return out;
  }

  Invoke make_invoke(const std::string& command, Payload payload, Outcome& out, const std::string& window = "main") {
    Invoke invoke;
    invoke.command = command;
    invoke.payload = std::move(payload);
    invoke.window = window;
    invoke.resolver = [&out](bool ok, Json value) {
      ++out.answers;
      out.ok = ok;
      out.value = std::move(value);
      out.answer_thread = std::this_thread::get_id();
    };
    return invoke;
  }

  // Dispatches and, for an asynchronous command, runs the main loop until
  // the answer came.
  Outcome call(const std::string& command, Payload payload, const std::string& window = "main") {
    Outcome out;
    out.dispatched = dispatcher->dispatch_command(make_invoke(command, std::move(payload), out, window));
    out.answered_in_dispatch = out.answers > 0;
    if (out.dispatched) host->run_until([&] { return out.answers > 0; }, std::chrono::seconds(60));
    host->run_until_idle();
    return out;
  }

  Outcome call_json(const std::string& command, const std::string& json, const std::string& window = "main") {
    return call(command, Payload(Json::parse(json)), window);
  }

  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();
  CommandTable table;
  std::unique_ptr<Dispatcher> dispatcher;
  std::atomic<int> work_runs{0};
  Gate gate;
  std::atomic<std::thread::id> worker_thread{};
  std::mutex both_mutex;
  std::condition_variable both_cv;
  int both_running = 0;
};

// ---- selection

TEST_F(DispatcherTest, OnlyTheExactNameSelectsACommand) {
  const std::string near_misses[] = {"Memo_info", "MEMO_INFO", "memo_info ", " memo_info", "memo_inf",
                                     "memo_infoo", "", std::string("memo_info\0", 10), "memo-info"};
  for (const auto& name : near_misses) {
    Outcome out;
    Invoke invoke = make_invoke(name, Json{{"path", "a.md"}}, out);
    EXPECT_FALSE(dispatcher->dispatch_command(std::move(invoke))) << name;
    host->run_until_idle();
    EXPECT_EQ(out.answers, 0) << name;
    // Left untouched for the caller's "not found" answer.
    EXPECT_EQ(invoke.command, name);
    ASSERT_TRUE(invoke.resolver) << name;
    invoke.resolver(false, Json(command_not_found_text(invoke.command)));
    EXPECT_EQ(out.value, Json("Command " + name + " not found"));
  }
  EXPECT_EQ(work_runs, 0);
}

TEST_F(DispatcherTest, TableLooksUpExactNames) {
  const CommandTable& t = dispatcher->table();
  EXPECT_TRUE(t.contains("memo_info"));
  EXPECT_FALSE(t.contains("Memo_info"));
  EXPECT_EQ(t.find("search_memos")->kind, ExecKind::AsyncWhole);
  EXPECT_EQ(t.find("empty_trash")->kind, ExecKind::AsyncResolver);
  EXPECT_EQ(t.find("memo_info")->kind, ExecKind::Sync);
}

TEST(CommandTableTest, ANameRegisteredTwiceIsRefused) {
  CommandTable t;
  t.sync("app_version", [] { return "1"; });
  EXPECT_THROW(t.sync("app_version", [] { return "2"; }), std::logic_error);
  EXPECT_THROW(t.async_resolver("app_version", [] { return "2"; }), std::logic_error);
  EXPECT_EQ(t.size(), 1u);
}

// ---- decoding

struct DecodeCase {
  const char* command;
  const char* payload;  // JSON text; nullptr for a raw byte body
  bool ok;
  const char* answer;   // JSON text of the answer value
};

TEST_F(DispatcherTest, DecodesArgumentsOrAnswersTheirErrorText) {
  const DecodeCase cases[] = {
      // text
      {"memo_info", R"({"path":"a/b.md"})", true, R"({"path":"a/b.md"})"},
      {"memo_info", R"({"path":"a.md","x":1,"Path":2})", true, R"({"path":"a.md"})"},
      {"memo_info", R"({"path":"메모.md"})", true, R"({"path":"메모.md"})"},
      {"memo_info", R"({})", false,
       R"("invalid args `path` for command `memo_info`: command memo_info missing required key path")"},
      {"memo_info", R"({"Path":"a.md"})", false,
       R"("invalid args `path` for command `memo_info`: command memo_info missing required key path")"},
      {"memo_info", R"(["a.md"])", false,
       R"("invalid args `path` for command `memo_info`: command memo_info missing required key path")"},
      {"memo_info", R"("a.md")", false,
       R"("invalid args `path` for command `memo_info`: command memo_info missing required key path")"},
      {"memo_info", "null", false,
       R"("invalid args `path` for command `memo_info`: command memo_info missing required key path")"},
      {"memo_info", nullptr, false,
       R"("invalid args `path` for command `memo_info`: command memo_info expected a value for key path but the IPC call used a bytes payload")"},
      {"memo_info", R"({"path":5})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: integer `5`, expected a string")"},
      {"memo_info", R"({"path":-1})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: integer `-1`, expected a string")"},
      {"memo_info", R"({"path":1.5})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: floating point `1.5`, expected a string")"},
      {"memo_info", R"({"path":true})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: boolean `true`, expected a string")"},
      {"memo_info", R"({"path":null})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: null, expected a string")"},
      {"memo_info", R"({"path":["a"]})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: sequence, expected a string")"},
      {"memo_info", R"({"path":{"a":1}})", false,
       R"("invalid args `path` for command `memo_info`: invalid type: map, expected a string")"},
      // two named arguments: the first failure in declaration order only
      {"rename_memo", R"({})", false,
       R"("invalid args `path` for command `rename_memo`: command rename_memo missing required key path")"},
      {"rename_memo", R"({"newName":5})", false,
       R"("invalid args `path` for command `rename_memo`: command rename_memo missing required key path")"},
      {"rename_memo", R"({"path":"a.md"})", false,
       R"("invalid args `newName` for command `rename_memo`: command rename_memo missing required key newName")"},
      {"rename_memo", R"({"path":"a.md","newName":"b"})", true, R"(["a.md","b"])"},
      // optional text
      {"save_last_memo", R"({})", true, "null"},
      {"save_last_memo", R"({"path":null})", true, "null"},
      {"save_last_memo", R"([1,2])", true, "null"},
      {"save_last_memo", R"("a.md")", true, "null"},
      {"save_last_memo", R"({"path":"a.md"})", true, R"("a.md")"},
      {"save_last_memo", R"({"path":5})", false,
       R"("invalid args `path` for command `save_last_memo`: invalid type: integer `5`, expected a string")"},
      {"save_last_memo", nullptr, false,
       R"("invalid args `path` for command `save_last_memo`: command save_last_memo expected a value for key path but the IPC call used a bytes payload")"},
      // unsigned 32-bit number
      {"save_sidebar_width", R"({"width":0})", true, "0"},
      {"save_sidebar_width", R"({"width":4294967295})", true, "4294967295"},
      {"save_sidebar_width", R"({"width":-1})", false,
       R"("invalid args `width` for command `save_sidebar_width`: invalid value: integer `-1`, expected u32")"},
      {"save_sidebar_width", R"({"width":4294967296})", false,
       R"("invalid args `width` for command `save_sidebar_width`: invalid value: integer `4294967296`, expected u32")"},
      {"save_sidebar_width", R"({"width":1.5})", false,
       R"("invalid args `width` for command `save_sidebar_width`: invalid type: floating point `1.5`, expected u32")"},
      {"save_sidebar_width", R"({"width":240.0})", false,
       R"("invalid args `width` for command `save_sidebar_width`: invalid type: floating point `240.0`, expected u32")"},
      {"save_sidebar_width", R"({"width":"240"})", false,
       R"("invalid args `width` for command `save_sidebar_width`: invalid type: string \"240\", expected u32")"},
      // flag
      {"set_close_guard", R"({"active":false})", true, "false"},
      {"set_close_guard", R"({"active":1})", false,
       R"("invalid args `active` for command `set_close_guard`: invalid type: integer `1`, expected a boolean")"},
      {"set_close_guard", R"({"active":"true"})", false,
       R"("invalid args `active` for command `set_close_guard`: invalid type: string \"true\", expected a boolean")"},
      // list of texts
      {"save_expanded_folders", R"({"folders":[]})", true, "[]"},
      {"save_expanded_folders", R"({"folders":["가","가/나"]})", true, R"(["가","가/나"])"},
      {"save_expanded_folders", R"({"folders":["a",1]})", false,
       R"("invalid args `folders` for command `save_expanded_folders`: invalid type: integer `1`, expected a string")"},
      {"save_expanded_folders", R"({"folders":"a"})", false,
       R"("invalid args `folders` for command `save_expanded_folders`: invalid type: string \"a\", expected a sequence")"},
      {"save_expanded_folders", R"({"folders":null})", false,
       R"("invalid args `folders` for command `save_expanded_folders`: invalid type: null, expected a sequence")"},
      // typed value: the area's own reader text
      {"set_sticky_color", R"({"color":"pink"})", true, R"("pink")"},
      {"set_sticky_color", R"({"color":"red"})", false,
       R"("invalid args `color` for command `set_sticky_color`: unknown variant `red`, expected one of `yellow`, `pink`")"},
      {"set_sticky_color", R"({})", false,
       R"("invalid args `color` for command `set_sticky_color`: command set_sticky_color missing required key color")"},
      // no named arguments: the payload is never looked at
      {"app_version", R"({})", true, R"("1.1.0")"},
      {"app_version", R"({"x":1})", true, R"("1.1.0")"},
      {"app_version", R"([1,2])", true, R"("1.1.0")"},
      {"app_version", "null", true, R"("1.1.0")"},
      {"app_version", nullptr, true, R"("1.1.0")"},
      // the raw body
      {"import_image_data", nullptr, true, R"({"bytes":3})"},
      {"import_image_data", R"([1,0,255])", true, R"({"json":[1,0,255]})"},
  };
  for (const auto& c : cases) {
    Payload payload = c.payload ? Payload(Json::parse(c.payload)) : Payload(Bytes{0x61, 0x00, 0xff});
    Outcome out = call(c.command, std::move(payload));
    const std::string where = std::string(c.command) + " " + (c.payload ? c.payload : "<bytes>");
    ASSERT_TRUE(out.dispatched) << where;
    EXPECT_TRUE(out.answered_in_dispatch) << where;
    EXPECT_EQ(out.answers, 1) << where;
    EXPECT_EQ(out.ok, c.ok) << where;
    EXPECT_EQ(json::dump(out.value), c.answer) << where;
  }
}

TEST_F(DispatcherTest, AFailedArgumentKeepsTheWorkFromRunning) {
  EXPECT_FALSE(call_json("memo_info", "{}").ok);
  EXPECT_FALSE(call_json("memo_info", R"({"path":5})").ok);
  EXPECT_EQ(work_runs, 0);
  EXPECT_TRUE(call_json("memo_info", R"({"path":"a.md"})").ok);
  EXPECT_EQ(work_runs, 1);
}

TEST_F(DispatcherTest, CheckingArgumentsGivesTheAnswerTextOfAFailureAndNeverRunsTheWork) {
  const CommandTable& commands = dispatcher->table();
  const AppHandle& app = dispatcher->app();
  struct Case {
    std::string command;
    Payload payload;
  };
  const std::vector<Case> cases = {
      {"memo_info", Json::object()},
      {"memo_info", Json{{"path", 5}}},
      {"memo_info", Json{{"path", "a.md"}}},
      {"memo_info", Bytes{1, 2}},
      {"save_sidebar_width", Json{{"width", -1}}},
      {"set_sticky_color", Json{{"color", "red"}}},
      {"state_first", Json{{"path", "a.md"}}},
      {"app_version", Json(nullptr)},
      {"import_image_data", Bytes{1}},
  };
  for (const auto& c : cases) {
    const std::string where = c.command + " " + json::dump(std::holds_alternative<Json>(c.payload)
                                                                 ? std::get<Json>(c.payload)
                                                                 : Json("bytes"));
    const auto checked = commands.find(c.command)->check_args(Invoke{c.command, c.payload, "main", {}}, app);
    const Outcome out = call(c.command, c.payload);
    EXPECT_EQ(checked.has_value(), !out.ok) << where;
    if (checked) {
      EXPECT_EQ(Json(*checked), out.value) << where;
    }
  }
  // Only the calls above that decoded ran: memo_info once, app_version once.
  EXPECT_EQ(work_runs, 2);
}

// ---- shared state, application handle, calling window

TEST_F(DispatcherTest, SharedStateIsHandedOverAndKeepsItsValue) {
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
  Outcome third = call_json("text_first", R"({"path":"a"})");
  EXPECT_EQ(third.value, Json("state `index` of command `text_first` was never registered"));
  EXPECT_EQ(work_runs, 0);
}

TEST_F(DispatcherTest, CommandsSeeTheCallingWindowAndTheApplication) {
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
  EXPECT_FALSE(registry.manage<Counter>(nullptr));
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

  Outcome refused = call_json("shell_refuses", "{}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, Json("창을 닫지 못함"));

  Outcome nothing = call_json("no_value", "{}");
  EXPECT_TRUE(nothing.ok);
  EXPECT_TRUE(nothing.value.is_null());
}

TEST_F(DispatcherTest, AThrowingCommandStillAnswersOnceWithTheIoError) {
  Outcome out = call_json("throws", "{}");
  EXPECT_EQ(out.answers, 1);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(json::dump(out.value), R"({"code":"IO","detail":"boom","message":"파일 작업 중 오류가 발생했습니다"})");
}

// ---- asynchronous commands

TEST_F(DispatcherTest, AsyncCommandAnswersAfterDispatchReturnsOnTheMainThread) {
  Outcome out;
  ASSERT_TRUE(dispatcher->dispatch_command(make_invoke("search_memos", Json{{"query", "메모"}}, out)));
  // The task waits at the gate, so it cannot have answered yet.
  host->run_until_idle();
  EXPECT_EQ(out.answers, 0);
  gate.open();
  ASSERT_TRUE(host->run_until([&] { return out.answers > 0; }, std::chrono::seconds(60)));
  host->run_until_idle();
  EXPECT_EQ(out.answers, 1);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value, Json("메모"));
  EXPECT_EQ(out.answer_thread, std::this_thread::get_id());
  EXPECT_NE(worker_thread.load(), std::this_thread::get_id());
}

TEST_F(DispatcherTest, AsyncDecodingErrorsAreAnsweredFromTheTask) {
  gate.open();
  Outcome out = call_json("search_memos", R"({"query":1})");
  EXPECT_FALSE(out.answered_in_dispatch);
  EXPECT_EQ(out.answers, 1);
  EXPECT_EQ(out.value,
            Json("invalid args `query` for command `search_memos`: invalid type: integer `1`, expected a string"));
  EXPECT_EQ(out.answer_thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, TwoCallsOfOneAsyncCommandRunTogetherAndEachGetsItsAnswer) {
  Outcome a, b;
  ASSERT_TRUE(dispatcher->dispatch_command(make_invoke("pin_both", Json{{"path", "a.md"}}, a)));
  ASSERT_TRUE(dispatcher->dispatch_command(make_invoke("pin_both", Json{{"path", "b.md"}}, b)));
  ASSERT_TRUE(host->run_until([&] { return a.answers > 0 && b.answers > 0; }, std::chrono::seconds(60)));
  host->run_until_idle();
  EXPECT_EQ(a.answers, 1);
  EXPECT_EQ(b.answers, 1);
  EXPECT_EQ(a.value, Json::parse(R"({"path":"a.md","together":true})"));
  EXPECT_EQ(b.value, Json::parse(R"({"path":"b.md","together":true})"));
}

TEST_F(DispatcherTest, AnExceptionInBlockingWorkAnswersTheIoError) {
  Outcome out = call(std::string("empty_trash"), Payload(Bytes{1, 2, 3}));
  EXPECT_EQ(out.answers, 1);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(json::dump(out.value),
            R"({"code":"IO","detail":"disk on fire","message":"파일 작업 중 오류가 발생했습니다"})");
}

TEST_F(DispatcherTest, BlockingWorkRunsOnItsOwnPoolAndKeepsItsErrors) {
  Outcome stats = call_json("storage_stats", "{}");
  EXPECT_EQ(stats.value, Json::parse(R"({"blocking":true,"other_thread":true})"));

  Outcome full = call_json("backup_check", "{}");
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.value["code"], "DISK_FULL");

  Outcome plain = call_json("daily_image_cleanup", "\"anything\"");
  EXPECT_TRUE(plain.ok);
  EXPECT_EQ(plain.value, Json(7));
}

TEST(RunBlockingTest, ValuesPassThroughAndNestedCallsRunInPlace) {
  auto value = run_blocking([] { return 41 + 1; });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42);

  auto nested = run_blocking([] {
    const auto outer = std::this_thread::get_id();
    auto inner = run_blocking([] { return std::this_thread::get_id(); });
    return inner.ok() && *inner == outer;
  });
  ASSERT_TRUE(nested.ok());
  EXPECT_TRUE(*nested);

  int side = 0;
  Result<void, AppError> done = run_blocking([&] { side = 5; });
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(side, 5);

  auto thrown = run_blocking([]() -> int { throw 17; });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error(), AppError::of(ErrorCode::Io, std::string("unknown exception")));
}

// ---- the headless host

TEST(HeadlessHostTest, EventsFromOtherThreadsArriveOnTheMainThreadInOrder) {
  auto host = std::make_shared<HeadlessHost>();
  std::vector<std::thread::id> delivered_on;
  host->set_event_listener([&](const RecordedEvent&) { delivered_on.push_back(std::this_thread::get_id()); });
  host->emit_all("vellox://storage-changed", Json{{"n", 0}});
  std::thread worker([&] {
    host->emit_all("vellox://backup-progress", Json{{"n", 1}});
    host->emit_to("sticky-1", "vellox://sticky-reload", Json());
  });
  worker.join();
  EXPECT_EQ(host->events().size(), 1u);  // the worker's events wait for the main thread
  host->run_until_idle();
  const std::vector<RecordedEvent> expected = {
      {"vellox://storage-changed", "*", Json{{"n", 0}}},
      {"vellox://backup-progress", "*", Json{{"n", 1}}},
      {"vellox://sticky-reload", "sticky-1", Json()},
  };
  EXPECT_EQ(host->events(), expected);
  ASSERT_EQ(delivered_on.size(), 3u);
  for (auto id : delivered_on) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(HeadlessHostTest, WindowsFollowTheCallsAndTheCloseHook) {
  HeadlessHost host;
  HeadlessWindow hidden;
  hidden.visible = false;
  hidden.minimized = true;
  hidden.size = {900, 700};
  host.add_window("main", hidden);
  EXPECT_FALSE(host.window_show("sticky-x"));
  EXPECT_TRUE(host.window_show("main"));
  EXPECT_TRUE(host.window_unminimize("main"));
  EXPECT_TRUE(host.window_focus("main"));
  EXPECT_EQ(host.window_is_visible("main"), true);
  EXPECT_EQ(host.window_is_minimized("main"), false);
  EXPECT_TRUE(host.window_set_size("main", WindowSize{1000, 800}));
  EXPECT_EQ(host.window_inner_size("main")->width, 1000);

  std::vector<std::string> seen;
  bool stop_close = true;
  ShellHooks hooks;
  hooks.window_event = [&](const std::string& label, const WindowEvent& e) {
    seen.push_back(label + (e.kind == WindowEventKind::CloseRequested ? ":close" : ":destroyed"));
    return stop_close;
  };
  host.set_hooks(hooks);
  EXPECT_TRUE(host.window_close("main"));
  EXPECT_TRUE(host.window_exists("main"));  // the hook stopped it
  stop_close = false;
  EXPECT_TRUE(host.window_close("main"));
  EXPECT_FALSE(host.window_exists("main"));
  EXPECT_EQ(seen, (std::vector<std::string>{"main:close", "main:close", "main:destroyed"}));
  EXPECT_FALSE(host.window_close("main"));

  const std::vector<RecordedWindowCall> calls = {
      {"show", "sticky-x"}, {"show", "main"},  {"unminimize", "main"}, {"focus", "main"},
      {"set_size", "main"}, {"close", "main"}, {"close", "main"},      {"close", "main"},
  };
  EXPECT_EQ(host.window_calls(), calls);
}

TEST(HeadlessHostTest, DesktopRequestsAreRecordedAndCanBeRefused) {
  HeadlessHost host;
  EXPECT_TRUE(host.open_uri("https://example.com/").ok());
  host.set_desktop_failure(std::string("no handler"));
  auto refused = host.show_item_in_folder("/tmp/a.md");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "no handler");
  EXPECT_EQ(host.opened_uris(), std::vector<std::string>{"https://example.com/"});
  EXPECT_EQ(host.shown_items(), std::vector<std::string>{"/tmp/a.md"});
  host.exit(0);
  EXPECT_EQ(host.exit_code(), 0);
}

// ---- JSON reading and the transport form of payloads

TEST(JsonReadTest, FloatsAreWrittenInTheShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},         {1.0, "1.0"},          {240.0, "240.0"},        {-2.25, "-2.25"},
      {-0.0, "-0.0"},       {0.0001, "0.0001"},    {1e-5, "0.00001"},       {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e300, "1.5e300"},
      {0.1 + 0.2, "0.30000000000000004"}, {18446744073709551616.0, "1.8446744073709552e19"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json::format_float(value), text) << text;
}

TEST(JsonReadTest, FoundValuesAreDescribed) {
  EXPECT_EQ(json::describe(Json("a\"b\\c\n\x01")), R"(string "a\"b\\c\n\u{1}")");
  EXPECT_EQ(json::describe(Json("메모")), "string \"메모\"");
  EXPECT_EQ(json::describe(Json(false)), "boolean `false`");
  EXPECT_EQ(json::describe(Json::parse("18446744073709551615")), "integer `18446744073709551615`");
  EXPECT_EQ(json::describe(Json::parse("-9223372036854775808")), "integer `-9223372036854775808`");
  EXPECT_EQ(json::invalid_value(Json::parse("7"), "u32"), "invalid value: integer `7`, expected u32");
}

TEST(PayloadTest, TheBytesFormBecomesARawBody) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<Bytes> bytes;  // nullopt: stays JSON
  };
  const Case cases[] = {
      {R"({"$bytes":"AAEC"})", true, Bytes{0, 1, 2}},
      {R"({"$bytes":"AA=="})", true, Bytes{0}},
      {R"({"$bytes":"AAE="})", true, Bytes{0, 1}},
      {R"({"$bytes":""})", true, Bytes{}},
      {R"({"$bytes":"7Jes"})", true, Bytes{0xec, 0x97, 0xac}},
      {R"({"$bytes":"AAE"})", false, std::nullopt},
      {R"({"$bytes":"A=AA"})", false, std::nullopt},
      {R"({"$bytes":"AA==AAAA"})", false, std::nullopt},
      {R"({"$bytes":"AA*A"})", false, std::nullopt},
      {R"({"$bytes":5})", false, std::nullopt},
      {R"({"$bytes":"AA==","x":1})", true, std::nullopt},
      {R"({"path":"a"})", true, std::nullopt},
      {R"([1,2])", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto payload = payload_from_transport(Json::parse(c.json));
    ASSERT_EQ(payload.ok(), c.ok) << c.json;
    if (!c.ok) continue;
    if (c.bytes) {
      ASSERT_TRUE(std::holds_alternative<Bytes>(*payload)) << c.json;
      EXPECT_EQ(std::get<Bytes>(*payload), *c.bytes) << c.json;
    } else {
      ASSERT_TRUE(std::holds_alternative<Json>(*payload)) << c.json;
      EXPECT_EQ(std::get<Json>(*payload), Json::parse(c.json)) << c.json;
    }
  }
}

TEST(PayloadTest, APageCallNamesItsCommandAndCarriesItsPayload) {
  struct Case {
    const char* text;
    std::optional<std::string> command;  // nullopt: not a call
    Json payload;
  };
  const Case cases[] = {
      {R"({"command":"memo_info","payload":{"path":"a.md"}})", "memo_info", Json{{"path", "a.md"}}},
      {R"({"command":"app_version"})", "app_version", Json::object()},
      {R"({"payload":null,"command":""})", "", Json(nullptr)},
      {R"({"command":"x","payload":{"$bytes":"AA=="},"extra":1})", "x", Json{{"$bytes", "AA=="}}},
      {R"({"command":5})", std::nullopt, {}},
      {R"({"payload":{}})", std::nullopt, {}},
      {R"(["memo_info"])", std::nullopt, {}},
      {R"({"command":"a")", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto call = parse_page_call(c.text);
    ASSERT_EQ(call.has_value(), c.command.has_value()) << c.text;
    if (!call) continue;
    EXPECT_EQ(call->command, *c.command) << c.text;
    EXPECT_EQ(call->payload, c.payload) << c.text;
  }
}

// ---- answers written as JSON text

TEST_F(DispatcherTest, ARawAnswerReachesATextResolverByteForByte) {
  for (const char* command : {"raw_tree", "raw_async"}) {
    TextOutcome out = call_text(command);
    EXPECT_EQ(out.answers, 1) << command;
    EXPECT_TRUE(out.ok) << command;
    EXPECT_EQ(out.text, kRawText) << command;
    EXPECT_EQ(out.answer_thread, std::this_thread::get_id()) << command;
  }
  // Value answers and errors reach the same resolver as json::dump writes them.
  TextOutcome value = call_text("rename_memo", Json{{"path", "a\"b.md"}, {"newName", "é\n"}});
  EXPECT_TRUE(value.ok);
  EXPECT_EQ(value.text, R"(["a\"b.md","é\n"])");
  TextOutcome failed = call_text("raw_failed");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, R"({"code":"NOT_FOUND","detail":"a/b.md","message":"파일을 찾을 수 없습니다"})");
  TextOutcome refused = call_text("memo_info", Json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, json::dump(call_json("memo_info", "{}").value));
  EXPECT_EQ(refused.text.front(), '"');
}

TEST_F(DispatcherTest, AValueResolverGetsARawAnswerParsed) {
  for (const char* command : {"raw_tree", "raw_async"}) {
    Outcome out = call_json(command, "{}");
    EXPECT_EQ(out.answers, 1) << command;
    EXPECT_TRUE(out.ok) << command;
    EXPECT_EQ(out.value, Json::parse(kRawText)) << command;
    // The key order of the text survives.
    EXPECT_EQ(out.value.begin().key(), "tree") << command;
  }
  // Broken text from a command still answers once, as an error.
  Outcome broken = call_json("raw_broken", "{}");
  EXPECT_EQ(broken.answers, 1);
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.value, Json("invalid answer text"));
}

TEST(ResolverTest, EachFormTakesBothKindsOfAnswer) {
  std::vector<std::string> texts;
  Resolver text = Resolver::as_text([&](bool ok, std::string t) { texts.push_back((ok ? "ok " : "err ") + t); });
  text(true, RawJson{"[1,  2]"});
  text(false, Json{{"b", 1}, {"a", "\x01\xff"}});
  EXPECT_EQ(texts, (std::vector<std::string>{"ok [1,  2]", "err {\"b\":1,\"a\":\"\\u0001\xEF\xBF\xBD\"}"}));

  std::vector<Json> values;
  Resolver value = [&](bool, Json v) { values.push_back(std::move(v)); };
  value(true, RawJson{"[1,  2]"});
  value(true, Json("x"));
  EXPECT_EQ(values, (std::vector<Json>{Json::array({1, 2}), Json("x")}));

  // A function of text must be made a resolver with as_text: taken as a
  // function of values, it would get each value converted to a string.
  static_assert(!std::is_constructible_v<Resolver, std::function<void(bool, std::string)>>);
  static_assert(std::is_constructible_v<Resolver, std::function<void(bool, const Json&)>>);

  Resolver none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(Resolver(nullptr));
  EXPECT_TRUE(text);
  EXPECT_TRUE(value);
}

// json::dump of a string value, built by the JSON library: the reference
// that json::append_string must equal byte for byte.
std::string library_string_text(const std::string& s) { return json::dump(Json(s)); }

TEST(JsonStringTest, AppendedStringsMatchTheLibraryWriterExactly) {
  std::vector<std::string> cases = {
      "", "plain", "한글 메모", "quote\" back\\ slash/", "\b\f\n\r\t", std::string("nul\0in", 6), "\x7f del",
      "\x1f\x01", "emoji \xF0\x9F\x98\x80", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF",  // U+10FFFF
      // Not UTF-8: each is replaced the way the library does it.
      "\xff", "a\x80" "b", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\xA0", "\xE0\x9F\x80",
      "\xF0\x8F\xBF\xBF", "\xC3", "tail \xE3\x81", "\xF5\x80\x80\x80", "mixed \xff 한 \x01 \xC3\xA9",
  };
  // Every single byte, alone and between text.
  for (int b = 0; b < 256; ++b) {
    cases.push_back(std::string(1, static_cast<char>(b)));
    cases.push_back("a" + std::string(1, static_cast<char>(b)) + "가");
  }
  // Short strings from an alphabet rich in edge bytes, from a fixed seed.
  const unsigned char alphabet[] = {'a', '"', '\\', 0x00, 0x1f, 0x7f, 0x80, 0xBF, 0xC2, 0xC3, 0xDF, 0xE0,
                                    0xA0, 0xED, 0x9F, 0xEF, 0xF0, 0x90, 0xF4, 0x8F, 0xF5, 0xFF, '\n', 0xEA};
  std::uint64_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const int len = static_cast<int>((seed >> 33) % 9);
    for (int k = 0; k < len; ++k) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      s.push_back(static_cast<char>(alphabet[(seed >> 33) % sizeof alphabet]));
    }
    cases.push_back(std::move(s));
  }
  for (const auto& c : cases) {
    std::string out = "prefix";
    json::append_string(out, c);
    EXPECT_EQ(out, "prefix" + library_string_text(c)) << ::testing::PrintToString(c);
    // Text checked when it was read takes the path without the check and
    // must come out the same.
    if (text::is_valid_utf8(c)) {
      std::string valid = "prefix";
      json::append_utf8_string(valid, c);
      EXPECT_EQ(valid, out) << ::testing::PrintToString(c);
    }
  }
}

TEST(JsonStringTest, UncheckedUtf8StringsMatchTheLibraryWriterExactly) {
  // Text that is UTF-8 throughout, with the bytes to escape before, on and
  // after the edges of the sixteen-byte blocks the writer looks at.
  std::vector<std::string> cases = {"", "plain", "한글 메모 한글 메모 한글 메모", "quote\" back\\ slash/", "\x7f del",
                                    "emoji \xF0\x9F\x98\x80", std::string("nul\0in", 6)};
  for (const char* special : {"\"", "\\", "\n", "\t", "\x01", "\x1f"}) {
    for (std::size_t before = 0; before < 40; ++before) {
      cases.push_back(std::string(before, 'a') + special + "끝");
      cases.push_back(std::string(before / 3 * 3, 'x') + "가나다" + special + special + std::string(before, 'b'));
    }
  }
  for (const auto& c : cases) {
    std::string out = "prefix";
    json::append_utf8_string(out, c);
    EXPECT_EQ(out, "prefix" + library_string_text(c)) << ::testing::PrintToString(c);
  }
}

}  // namespace
}  // namespace vellox
