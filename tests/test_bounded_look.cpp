// The bounded look at other volumes, with looks that stand in for a volume
// (none of them touches the disk): one that answers, one held back as a
// volume that does not answer holds a call, until the test lets it go. What
// a look was not heard to say is none (cannot tell), never an answer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bounded_look.h"
#include "support/scoped_env.h"

namespace vellox::platform {
namespace {

namespace fs = std::filesystem;
// What the looks of one call were heard to say.
using Heard = std::vector<std::optional<std::string>>;
constexpr std::nullopt_t unheard = std::nullopt;

// A volume that does not answer until it is let go. Shared with the looks
// held there, which may outlive the call that made them.
struct Held {
  std::mutex mutex;
  std::condition_variable let_go;
  bool open = false;
  std::atomic<int> looks{0};
  std::atomic<int> returned{0};

  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    let_go.notify_all();
  }
  std::string wait(std::string answer) {
    ++looks;
    std::unique_lock lock(mutex);
    let_go.wait(lock, [&] { return open; });
    ++returned;
    return answer;
  }
};

class BoundedLook : public ::testing::Test {
 protected:
  // Whatever a test held back is let go, and waited for, before the next.
  ~BoundedLook() override {
    held->release();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (held->returned < held->looks && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // A look that answers at once with the name of the volume's place, save
  // on the volume held back.
  std::function<std::string(const fs::path&)> look_at(const fs::path& held_volume) {
    return [held = held, held_volume](const fs::path& path) {
      const std::string answer = path.parent_path().filename().native() + "/" + path.filename().native();
      if (path.parent_path() == held_volume) return held->wait(answer);
      return answer;
    };
  }

  testing::ScopedEnv bases{"VELLOX_VOLUME_BASES", "/nowhere/media"};
  const fs::path media = "/nowhere/media";
  std::shared_ptr<Held> held = std::make_shared<Held>();
};

TEST_F(BoundedLook, EachLookAnswersInTheOrderOfThePaths) {
  const std::vector<fs::path> paths = {media / "A" / "x", media / "B" / "x", media / "A" / "y", "/elsewhere/z"};
  EXPECT_EQ(look_on_other_volumes(paths, look_at({})), (Heard{"A/x", "B/x", "A/y", "elsewhere/z"}));
  EXPECT_EQ(look_on_other_volume(media / "B" / "y", [] { return 7; }), std::optional<int>(7));
}

// The threads of this process still running: a thread that was joined is
// listed for a moment more while the kernel ends it (its flags then say it
// is exiting, PF_EXITING), and is not counted.
std::size_t thread_count() {
  constexpr unsigned long kExiting = 0x4;
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;  // gone meanwhile
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    unsigned long flags = 0;
    for (int i = 0; i < 7 && fields >> field; ++i)
      if (i == 6) flags = std::stoul(field);
    if (!(flags & kExiting)) ++n;
  }
  return n;
}

// Looks that all answered leave no thread of theirs running once the call
// returns (a process forked then, as the crash tests and any child do,
// would find a lock one of them held taken for good); only a look still
// waiting on its volume is left to return when it answers.
TEST_F(BoundedLook, LooksThatAnsweredLeaveNoThreadBehind) {
  const std::size_t before = thread_count();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(look_on_other_volumes({media / "A" / "x", media / "B" / "x", "/elsewhere/z"}, look_at({})),
              (Heard{"A/x", "B/x", "elsewhere/z"}));
    EXPECT_EQ(thread_count(), before) << "after call " << i;
  }
  EXPECT_EQ(look_on_other_volumes({media / "A" / "x", media / "B" / "x"}, look_at(media / "A")),
            (Heard{unheard, "B/x"}));
  EXPECT_EQ(thread_count(), before + 1) << "the look waiting on A";
}

// A look that throws is not heard: what it would have said is not known.
TEST_F(BoundedLook, ALookThatFailsIsNotHeard) {
  const auto failing = [](const fs::path& path) -> std::string {
    if (path.filename() == "x") throw std::runtime_error("no answer");
    return "there";
  };
  EXPECT_EQ(look_on_other_volumes({media / "A" / "x", media / "B" / "y"}, failing), (Heard{unheard, "there"}));
}

// A volume that does not answer is not heard, and the others answer. While
// its look has not returned, it is not looked at again: its looks are not
// heard, at once, and no second one waits there. Once the look returned,
// the volume is looked at again.
TEST_F(BoundedLook, AVolumeThatDoesNotAnswerIsNotHeardAndIsNotLookedAtAgainUntilItDoes) {
  const auto look = look_at(media / "A");
  EXPECT_EQ(look_on_other_volumes({media / "A" / "x", media / "B" / "x"}, look), (Heard{unheard, "B/x"}));
  EXPECT_EQ(held->looks, 1);

  EXPECT_EQ(look_on_other_volumes({media / "B" / "y", media / "A" / "y"}, look), (Heard{"B/y", unheard}));
  EXPECT_EQ(held->looks, 1) << "a second look waits on the volume that does not answer";

  held->release();
  std::optional<std::string> again;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!again && std::chrono::steady_clock::now() < until)
    again = look_on_other_volume(media / "A" / "z", [look, path = media / "A" / "z"] { return look(path); });
  EXPECT_EQ(again, std::optional<std::string>("A/z"));
}

// A volume whose looks have all answered is free at once for the next.
TEST_F(BoundedLook, AVolumeThatAnsweredIsLookedAtAgainAtOnce) {
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(look_on_other_volume(media / "A" / "x", [] { return std::string("there"); }),
              std::optional<std::string>("there"));
  }
}

// One command shares one wait: once a volume that does not answer has spent
// it, a volume that answers is still heard, and the one that does not is
// not waited for again.
TEST_F(BoundedLook, ACommandsWaitSpentStillHearsAVolumeThatAnswers) {
  const auto look = look_at(media / "A");
  OtherVolumesWait command;
  EXPECT_EQ(look_on_other_volumes({media / "A" / "x"}, look), (Heard{unheard}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(look_on_other_volumes({media / "A" / "x", media / "B" / "x"}, look), (Heard{unheard, "B/x"}));
  EXPECT_EQ(held->looks, 1);
}

}  // namespace
}  // namespace vellox::platform
