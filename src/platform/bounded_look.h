#pragma once
// Looks at volumes other than the storage's own, which may not answer: a
// network share gone away, a FUSE file system whose daemon hangs. A call on
// such a volume (an open, a stat, a read) waits for as long as it does not
// answer, and the commands that look there run on the main thread. Each
// look therefore runs on a thread of its own and is waited for within a
// short bound; one that has not answered by then is left to return whenever
// the volume answers, and what it would have told is not known: "cannot
// tell", never "nothing there". Its caller decides nothing lasting on it.
//
// A look left waiting must find everything it uses still there whenever it
// returns, the process's end included: it is a copy of the caller's
// function, which holds its own values (never a reference to the caller's
// stack, nor anything of the app's), and its answer is kept in memory it
// owns with the caller.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vellox::platform {

// How long one command waits, in all, on volumes other than its storage's
// own.
inline constexpr std::chrono::milliseconds kOtherVolumesWait{1500};
// How long each later look is still waited for once the command's wait is
// spent: a volume that answers does in that time.
inline constexpr std::chrono::milliseconds kLeastWaitPerLook{250};

// One command's wait on other volumes, on the thread it runs on: while one
// lives, the looks made on this thread share kOtherVolumesWait, spent by the
// time they are waited for. One made within another adds nothing. A look
// made while none lives has the whole wait to itself.
class OtherVolumesWait {
 public:
  OtherVolumesWait();
  ~OtherVolumesWait();
  OtherVolumesWait(const OtherVolumesWait&) = delete;
  OtherVolumesWait& operator=(const OtherVolumesWait&) = delete;
};

namespace detail {

struct Look {
  std::filesystem::path path;
  // Keeps its answer where the caller finds it.
  std::function<void()> run;
};
// Runs the looks and answers which of them answered in time: within the
// command's wait on this thread (OtherVolumesWait), or within wait when
// given. A look at a volume where an earlier one has not returned is not
// run (and has not answered); under_way, when given, marks those whose
// earlier look is still within its caller's wait (not left waiting).
std::vector<bool> run_looks(std::vector<Look> looks,
                            std::optional<std::chrono::steady_clock::duration> wait = std::nullopt,
                            std::vector<bool>* under_way = nullptr);

}  // namespace detail

// Whether the volume of each path answers now, within wait: the file
// system is asked about the path itself (its status, which the kernel asks
// the volume for again rather than answering from what it keeps of it), on
// a thread of its own as any look; what it answers (there, not there)
// does not matter, only that it answered. A volume where an earlier look was
// left waiting and has not returned does not answer; one where another
// caller's look is still under way, within its wait, is taken as answering
// (cannot tell yet). False when one did not answer.
bool volumes_answer(const std::vector<std::filesystem::path>& paths, std::chrono::milliseconds wait);

// Whether a look at the volume of path was left waiting (its caller stopped
// waiting for it) and has not returned: that volume does not answer, and
// nothing waits on it again until it does. A look still within its
// caller's wait is not. Costs a look in memory.
bool left_waiting_at(const std::filesystem::path& path);

// look(path) for each path, all at once, each volume on a thread of its own
// (the looks at one volume one after another): what each answered, in the
// order of paths, or none for a look that has not answered within the wait
// (or threw): cannot tell. A volume where an earlier look has not returned
// yet is not looked at again until it has: its looks answer none at once.
// A volume is the folder directly in a volume base that the path lies on
// (platform/volumes.h), or the path itself where it lies on none (a base
// itself, a path outside every base).
template <class Look>
auto look_on_other_volumes(const std::vector<std::filesystem::path>& paths, const Look& look)
    -> std::vector<std::optional<std::invoke_result_t<const Look&, const std::filesystem::path&>>> {
  using T = std::invoke_result_t<const Look&, const std::filesystem::path&>;
  std::vector<std::shared_ptr<std::optional<T>>> answers;
  std::vector<detail::Look> looks;
  for (const auto& path : paths) {
    auto answer = std::make_shared<std::optional<T>>();
    answers.push_back(answer);
    looks.push_back({path, [answer, look, path] { *answer = look(path); }});
  }
  const std::vector<bool> answered = detail::run_looks(std::move(looks));
  std::vector<std::optional<T>> out(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (answered[i]) out[i] = std::move(*answers[i]);
  return out;
}

// The same for one path: look() answers for it.
template <class Look>
auto look_on_other_volume(const std::filesystem::path& path, const Look& look)
    -> std::optional<std::invoke_result_t<const Look&>> {
  return std::move(look_on_other_volumes({path}, [look](const std::filesystem::path&) { return look(); }).front());
}

}  // namespace vellox::platform
