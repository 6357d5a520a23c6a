/* vellox-rss-probe: runs a command and prints its peak resident memory.
 *
 *   vellox-rss-probe <command> [args...]
 *
 * Prints "<ru_maxrss in KiB> <exit status>" on standard error and passes the
 * command's standard output through.
 *
 * Why a separate, tiny program: Linux counts into a child's ru_maxrss the
 * peak of the memory image it had before exec, that is, of the process that
 * forked it. Forked from the benchmark driver (which holds whole storage
 * trees), every child would report the driver's size. Forked from this
 * probe, the floor is the probe's own few hundred KiB. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: vellox-rss-probe <command> [args...]\n", stderr);
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) < 0) return 1;
  fprintf(stderr, "%ld %d\n", usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128);
  return 0;
}
