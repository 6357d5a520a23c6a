#pragma once
// A dispatcher around a headless host with a "main" and a sticky window, and
// a table of test doubles with the argument shapes of the real commands:
// every kind of argument, shared state, the calling window, answers written
// as JSON text, and asynchronous commands held at a gate or run on the
// blocking pool.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/dispatcher.h"
#include "dispatch/writing_scope.h"
#include "host/headless_host.h"

namespace vellox::testing {

enum class Color { Yellow, Pink };

// The reader of the color argument, with the text of its own failure.
Result<Color, std::string> read_color(const Json& v);

struct Counter {
  std::atomic<int> value{0};
};
struct NeverRegistered {};

// The scope of the writing commands: notes each command it runs around, and
// refuses them all once told to.
class RecordingScope final : public WritingScope {
 public:
  Answer run(const CommandEntry& command, const std::function<Answer()>& work) const override {
    {
      std::lock_guard lock(mutex_);
      ran_.push_back(command.name);
    }
    if (refuse) return Answer{false, Json("refused by the scope")};
    return work();
  }
  std::vector<std::string> ran() const {
    std::lock_guard lock(mutex_);
    return ran_;
  }
  std::atomic<bool> refuse{false};

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> ran_;
};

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
  DispatcherTest();
  ~DispatcherTest() override;

  void register_commands();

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
  TextOutcome call_text(const std::string& command, Json payload = Json::object());

  Invoke make_invoke(const std::string& command, Payload payload, Outcome& out, const std::string& window = "main");

  // Dispatches and, for an asynchronous command, runs the main loop until
  // the answer came.
  Outcome call(const std::string& command, Payload payload, const std::string& window = "main");

  Outcome call_json(const std::string& command, const std::string& json, const std::string& window = "main") {
    return call(command, Payload(Json::parse(json)), window);
  }

  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();
  std::shared_ptr<RecordingScope> writing_scope = std::make_shared<RecordingScope>();
  CommandTable table;
  std::unique_ptr<Dispatcher> dispatcher;
  std::atomic<int> work_runs{0};
  Gate gate;
  std::atomic<std::thread::id> worker_thread{};
  std::mutex both_mutex;
  std::condition_variable both_cv;
  int both_running = 0;
};

}  // namespace vellox::testing
