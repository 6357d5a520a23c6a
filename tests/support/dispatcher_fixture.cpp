/*
 * Fills a command table with small commands and drives them through a Dispatcher on a headless
 * host. The constructor sets up windows and shared state, registers the commands and hands the
 * finished table over. call and call_text wrap a command in an Invoke whose resolver writes into
 * an outcome, then turn the host's main loop until an answer arrives. Commands that note threads,
 * runs or overlap do so in members of the fixture, shared by all calls of one test.
 */
#include "support/dispatcher_fixture.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "json/read.h"

namespace vellox::testing {

// A value that is not a string and a string that names no known color fail with different texts.
// The match is exact, so "Pink" is refused while "pink" passes.
Result<Color, std::string> read_color(const Json& v) {
  if (!v.is_string()) return err(json::invalid_type(v, "a color name"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "yellow") return Color::Yellow;
  if (s == "pink") return Color::Pink;
  return err("unknown variant `" + s + "`, expected one of `yellow`, `pink`");
}

DispatcherTest::DispatcherTest() {
  host->add_window("main");
  host->add_window("sticky-abc123");
  state->emplace<Counter>();
  state->manage<WritingScope>(writing_scope);
  register_commands();
  // The table is moved into a const shared one here, so every command must be registered before
  // this line; adding to the member afterwards does not reach the dispatcher.
  dispatcher = std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(std::move(table)),
                                            AppHandle(host, state));
}

DispatcherTest::~DispatcherTest() {
  // Nothing may stay blocked on a gate after a failed assertion.
  gate.open();
}

void DispatcherTest::register_commands() {
  table.sync("memo_info", [this](std::string path) {
    ++work_runs;
    return Json{{"path", path}};
  }, arg::text("path"));
  // The readers follow the lambda's parameters by position, and the key in the payload is
  // "newName" although the parameter is called name.
  table.sync("rename_memo", [this](std::string path, std::string name) {
    ++work_runs;
    return Json::array({path, name});
  }, arg::text("path"), arg::text("newName"));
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
  // The payload holds either bytes or JSON: a body of three bytes answers {"bytes": 3}, and a JSON
  // body comes back unchanged under "json".
  table.sync("import_image_data", [](const Payload& body) -> Json {
    if (auto* bytes = std::get_if<Bytes>(&body)) return Json{{"bytes", bytes->size()}};
    return Json{{"json", std::get<Json>(body)}};
  }, arg::raw_body());
  // The counter lives in the shared state, so it carries over between calls: the first call of a
  // test answers [1, path], the second [2, path]. check_missing_images raises the same counter.
  table.sync("count_up", [](std::shared_ptr<Counter> c, std::string path) {
    return Json::array({++c->value, path});
  }, arg::state<Counter>("counter"), arg::text("path"));
  // The fixture puts no NeverRegistered into the state. This command and the next differ only in
  // whether the missing state or the text argument comes first, so they show which failure is
  // reported when both are wrong.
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

  // The thread is noted before the wait, so it can be read while the command is still held. The
  // command answers only after the gate opens, which the destructor does at the latest.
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
    // Waiting releases the mutex, which lets the second call in to raise the count to 2 and wake
    // the first. Were the calls run one after the other, the first would give up after 30 seconds
    // with together false. The count is not lowered again, so a third call in the same test passes
    // at once.
    const bool together = both_cv.wait_for(lock, std::chrono::seconds(30), [&] { return both_running >= 2; });
    return Json{{"path", path}, {"together", together}};
  }, arg::text("path"));
  table.async_resolver("empty_trash", []() -> AppResult<Json> {
    return run_blocking([]() -> AppResult<Json> { throw std::runtime_error("disk on fire"); });
  });
  table.async_resolver("storage_stats", []() -> AppResult<Json> {
    // Taken outside the blocking task, so that the comparison inside it is between the resolver's
    // thread and the pool's.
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
  // Waits on the blocking pool until its task is asked to stop.
  table.async_resolver("backup_start", []() -> AppResult<Json> {
    return run_blocking([] {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      // The predicate is constantly false and nobody notifies, so only a stop request ends the
      // wait. The wait then returns the predicate's false, and the second operand is what makes
      // stopped true.
      const bool stopped = never.wait(lock, task_stop_token(), [] { return false; }) || task_stop_token().stop_requested();
      return Json{{"stopped", stopped}, {"blocking", Runtime::shared().on_blocking_thread()}};
    });
  });
  // Resolver-only commands with parameters from the app, not the call.
  table.async_resolver("check_missing_images", [this](std::shared_ptr<Counter> c, AppHandle app) {
    worker_thread = std::this_thread::get_id();
    return Json{{"count", ++c->value}, {"window", app.host().window_exists("main")}};
  }, arg::state<Counter>("counter"), arg::app());
  table.async_resolver("restore_missing_images", [this](std::shared_ptr<NeverRegistered>) { ++work_runs; },
                       arg::state<NeverRegistered>("index"));
  // Answers written as JSON text by the command itself.
  table.sync("raw_tree", []() -> AppResult<RawJson> { return RawJson{kRawText}; });
  table.async_resolver("raw_async", []() -> AppResult<RawJson> { return RawJson{kRawText}; });
  table.sync("raw_failed", []() -> AppResult<RawJson> {
    return err(AppError::of(ErrorCode::NotFound, std::string("a/b.md")));
  });
  // The text breaks off after the colon and is not valid JSON; the command itself does not parse
  // it.
  table.sync("raw_broken", []() { return RawJson{"{\"tree\":"}; });
}

DispatcherTest::TextOutcome DispatcherTest::call_text(const std::string& command, Json payload) {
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
  // Runs whatever is still queued after the first answer, so that a second answer to the same call
  // would show in the count.
  host->run_until_idle();
  return out;
}

// The resolver keeps a reference to out, so out must outlive the answer, also when a test
// dispatches the Invoke itself.
Invoke DispatcherTest::make_invoke(const std::string& command, Payload payload, Outcome& out,
                                   const std::string& window) {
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

Outcome DispatcherTest::call(const std::string& command, Payload payload, const std::string& window) {
  Outcome out;
  out.dispatched = dispatcher->dispatch_command(make_invoke(command, std::move(payload), out, window));
  // Read before the main loop turns, so it is true only when the answer came during the dispatch
  // itself.
  out.answered_in_dispatch = out.answers > 0;
  // A command that was not dispatched gets no wait, since no answer is due and the full 60 seconds
  // would pass.
  if (out.dispatched) host->run_until([&] { return out.answers > 0; }, std::chrono::seconds(60));
  host->run_until_idle();
  return out;
}

}  // namespace vellox::testing
