#include "support/own_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace vellox::testing {

namespace fs = std::filesystem;

namespace {

// A mount namespace of the calling thread's own, private from the root
// down, so that nothing mounted here reaches the rest of the system. Empty,
// or what failed.
std::string enter_own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of our own: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("the mounts cannot be made private: ") + std::strerror(errno);
  return {};
}

}  // namespace

std::string in_own_mount_namespace(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Whatever body throws ends the child here too: it must never go on to
    // run the rest of the test program as a copy of it.
    std::string out;
    bool threw = false;
    try {
      out = enter_own_mount_namespace().empty() ? body() : "skip";
    } catch (const std::exception& e) {
      out = std::string("threw: ") + e.what();
      threw = true;
    } catch (...) {
      out = "threw";
      threw = true;
    }
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(!threw && n == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child failed]";
  return out;
}

bool mount_in_memory(const std::filesystem::path& point) {
  return ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0;
}

void unmount(const std::filesystem::path& point) { ::umount2(point.c_str(), MNT_DETACH); }

namespace {

std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.native()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The exit status of a command line run by the shell; -1 when it did not
// exit normally.
int run(const std::string& line) {
  const int status = std::system(line.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

namespace {

// The threads of this process: a mount namespace entered later holds the
// calling thread alone, and one started before it would not see the mounts.
int thread_count() {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

}  // namespace

Drives::Drives() {
  if (thread_count() != 1) {
    skip_reason_ = "threads run already: run the test in a process of its own, as ctest does";
    return;
  }
  skip_reason_ = enter_own_mount_namespace();
}

std::string Drives::mount_tmpfs(const fs::path& point) {
  fs::create_directories(point);
  if (!mount_in_memory(point)) return std::string("mount tmpfs: ") + std::strerror(errno);
  return {};
}

std::string Drives::mount_image(const fs::path& image, const fs::path& point) {
  fs::create_directories(point);
  if (!fs::exists(image) &&
      run("truncate -s 32M " + quoted(image) + " && mkfs.ext4 -q -F " + quoted(image) + " >/dev/null 2>&1") != 0)
    return "mkfs.ext4 failed";
  if (run("mount -o loop " + quoted(image) + " " + quoted(point) + " 2>/dev/null") != 0)
    return "mount -o loop failed (no loop device?)";
  return {};
}

int Drives::unmount(const fs::path& point) { return run("umount " + quoted(point) + " 2>/dev/null"); }


}  // namespace vellox::testing
