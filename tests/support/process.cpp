/*
 * Starts other processes for a test and collects what became of them. run_process spawns a program
 * with its three standard streams on files, waits with or without a limit, and reads the files
 * once the program has ended. LockHeldApart forks a child that takes a lock, reports over one pipe
 * and holds on until the other pipe closes.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace vellox::testing {

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input, std::chrono::milliseconds limit) {
  // The streams go through files of a folder of their own, so that neither
  // side can block on a full pipe.
  TempDir scratch;
  const auto in_path = scratch / "stdin.txt";
  const auto out_path = scratch / "stdout.txt";
  const auto err_path = scratch / "stderr.txt";
  write_bytes(in_path, input);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> argv_storage = {program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_storage, which must be complete by now: growing it later could
  // move the strings and leave argv dangling.
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  ProcessResult result;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return result;
  }
  result.started = true;
  int status = 0;
  if (limit == std::chrono::milliseconds::zero()) {
    waitpid(pid, &status, 0);
  } else {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        kill(pid, SIGKILL);
        // Reaps the killed child, so that no zombie stays and status is filled: normally exit_code
        // becomes -1 and signal 9. A child that ended just before the kill still shows its own
        // status.
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = read_bytes(out_path);
  result.err = read_bytes(err_path);
  return result;
}

bool wait_for(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kNoAnswerAfter;
  // The condition is asked before the clock, so one that already holds returns true without a
  // sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

LockHeldApart::LockHeldApart(const std::filesystem::path& path, bool wait) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only a missing path is tried again with O_CREAT, because a folder cannot be opened with that
    // flag.
    if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    const char ok = fd >= 0 && ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    char c;
    // Blocks until no write end of go is open any more; the lock lasts as long as this process
    // keeps fd.
    while (::read(go[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  go_ = go[1];
  char ok = 'n';
  // Waits for the child's byte, so that the lock is already taken or refused when the constructor
  // returns.
  held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
  ::close(ready[0]);
}

void LockHeldApart::let_go() {
  // Closing the pipe ends the child's wait, and waitpid returns once the child and its lock are
  // gone. Both fields then become -1, so a second call, such as the destructor's, does nothing.
  if (go_ >= 0) ::close(go_);
  go_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace vellox::testing
