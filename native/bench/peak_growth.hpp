#pragma once
// Growth of the peak resident size while one operation runs, measured in a child process so
// that nothing else of the benchmark run counts.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// `warm_up` first loads whatever does not grow with the input (keys, library state, the
// block threads); the result is the growth over `run` in KiB, or -1 when `run` fails. Call
// it before this process starts the block threads: a forked child has none of them.
template <typename WarmUp, typename Run>
long peak_growth_in_child_kib(WarmUp warm_up, Run run) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    warm_up();
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const bool ok = run();
    getrusage(RUSAGE_SELF, &after);
    const long growth = ok ? after.ru_maxrss - before.ru_maxrss : -1;
    [[maybe_unused]] auto w = write(fds[1], &growth, sizeof growth);
    _exit(0);
  }
  long growth = -1;
  [[maybe_unused]] auto r = read(fds[0], &growth, sizeof growth);
  waitpid(child, nullptr, 0);
  close(fds[0]);
  close(fds[1]);
  return growth;
}
