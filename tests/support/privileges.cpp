/*
 * Forks a child that gives up root before it runs the caller's function, while the parent keeps
 * its rights and waits. A number comes back as the exit status, a text through a pipe.
 */
#include "support/privileges.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellox::testing {

namespace {
bool drop_to_nobody() {
  struct passwd* pw = getpwnam("nobody");
  uid_t uid = pw ? pw->pw_uid : 65534;
  gid_t gid = pw ? pw->pw_gid : 65534;
  // Groups go first and the user last: after setuid has given up root, the process may no longer
  // change its groups.
  return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}
}  // namespace

int run_as_nobody_code(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!drop_to_nobody()) _exit(250);
    // An exit status keeps only the low 8 bits, so a value of 256 comes back as 0.
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_as_nobody(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (!drop_to_nobody()) _exit(2);
    std::string out = body();
    ssize_t n = write(fds[1], out.data(), out.size());
    _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  // While the parent held its own write end open, the read loop would never see the end of the
  // stream.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child failed]";
  return out;
}

}  // namespace vellox::testing
