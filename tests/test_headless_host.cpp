// The headless host the tests run the application in: events from other
// threads, windows and the close hook, and desktop requests.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/headless_host.h"

namespace vellox {
namespace {

// Drives a HeadlessHost directly, with no application behind it, and compares what it recorded
// with what was asked of it. Each test builds its own host, so no state passes between them.
// Events are checked before and after the main thread runs its queue, windows through return
// values, hook events and the call log, and desktop requests through the lists the host keeps.
TEST(HeadlessHostTest, EventsFromOtherThreadsArriveOnTheMainThreadInOrder) {
  auto host = std::make_shared<HeadlessHost>();
  std::vector<std::thread::id> delivered_on;
  // Set before the first emit so that all three deliveries are counted. The vector needs no lock
  // as long as delivery stays on the main thread.
  host->set_event_listener([&](const RecordedEvent&) { delivered_on.push_back(std::this_thread::get_id()); });
  host->emit_all("vellox://storage-changed", Json{{"n", 0}});
  std::thread worker([&] {
    host->emit_all("vellox://backup-progress", Json{{"n", 1}});
    host->emit_to("sticky-1", "vellox://sticky-reload", Json());
  });
  // Joining first means both worker emits have been made, so the count of 1 below shows queued
  // events and not a slow thread.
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
  // An unknown label answers false, yet the call still enters the log checked at the end.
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
  // Answering true keeps the window open. stop_close is captured by reference, so changing it
  // later steers the hook already installed.
  hooks.window_event = [&](const std::string& label, const WindowEvent& e) {
    seen.push_back(label + (e.kind == WindowEventKind::CloseRequested ? ":close" : ":destroyed"));
    return stop_close;
  };
  host.set_hooks(hooks);
  // True although the window stays: the answer is false only further down, once the window is
  // gone.
  EXPECT_TRUE(host.window_close("main"));
  EXPECT_TRUE(host.window_exists("main"));  // the hook stopped it
  stop_close = false;
  EXPECT_TRUE(host.window_close("main"));
  EXPECT_FALSE(host.window_exists("main"));
  EXPECT_EQ(seen, (std::vector<std::string>{"main:close", "main:close", "main:destroyed"}));
  EXPECT_FALSE(host.window_close("main"));

  // Refused and stopped calls count too, hence three closes; queries such as window_is_visible
  // leave no entry.
  const std::vector<RecordedWindowCall> calls = {
      {"show", "sticky-x"}, {"show", "main"},  {"unminimize", "main"}, {"focus", "main"},
      {"set_size", "main"}, {"close", "main"}, {"close", "main"},      {"close", "main"},
  };
  EXPECT_EQ(host.window_calls(), calls);
}

TEST(HeadlessHostTest, DesktopRequestsAreRecordedAndCanBeRefused) {
  HeadlessHost host;
  EXPECT_TRUE(host.open_uri("https://example.com/").ok());
  // Set after open_uri, so only the folder request is refused; it is recorded all the same.
  host.set_desktop_failure(std::string("no handler"));
  auto refused = host.show_item_in_folder("/tmp/a.md");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "no handler");
  EXPECT_EQ(host.opened_uris(), std::vector<std::string>{"https://example.com/"});
  EXPECT_EQ(host.shown_items(), std::vector<std::string>{"/tmp/a.md"});
  host.exit(0);
  EXPECT_EQ(host.exit_code(), 0);
}

}  // namespace
}  // namespace vellox
