// First-start latency: how long after a launcher is exec'd does its first
// service begin to run.
//
//   first_start [-o OUT] RUNS EXPECTED STAMPFILE -- CMD...
//
// Runs CMD RUNS times in the current directory, its stdio on /dev/null, or
// its stdout on the file OUT (truncated each run). The clock is read in the
// forked child right before execve; the services are stamp programs
// (exit0.c built with -DSTAMP) that append their own CLOCK_MONOTONIC start
// time to STAMPFILE. One line per run:
//   first_us last_us stamps exit_status
// first/last are the earliest/latest service start relative to the execve.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Stamp {
  std::int64_t sec;
  std::int64_t nsec;
};

std::int64_t toNs(std::int64_t sec, std::int64_t nsec) { return sec * 1000000000 + nsec; }

}  // namespace

int main(int argc, char** argv) {
  const char* output = "/dev/null";
  if (argc > 2 && std::string(argv[1]) == "-o") {
    output = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc < 6 || std::string(argv[4]) != "--") {
    std::fprintf(stderr, "usage: first_start [-o OUT] RUNS EXPECTED STAMPFILE -- CMD...\n");
    return 2;
  }
  const long runs = std::strtol(argv[1], nullptr, 10);
  const long expected = std::strtol(argv[2], nullptr, 10);
  const char* stampFile = argv[3];
  char** cmd = argv + 5;

  auto* t0 = static_cast<Stamp*>(
      mmap(nullptr, sizeof(Stamp), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (t0 == MAP_FAILED) {
    std::perror("mmap");
    return 2;
  }

  for (long r = 0; r < runs; ++r) {
    unlink(stampFile);
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 2;
    }
    if (pid == 0) {
      const int devNull = open("/dev/null", O_RDWR);
      const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (devNull < 0 || out < 0) _exit(126);
      dup2(devNull, 0);
      dup2(out, 1);
      dup2(devNull, 2);
      if (devNull > 2) close(devNull);
      if (out > 2) close(out);
      timespec ts{};
      clock_gettime(CLOCK_MONOTONIC, &ts);
      t0->sec = ts.tv_sec;
      t0->nsec = ts.tv_nsec;
      execvp(cmd[0], cmd);
      _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    const std::int64_t start = toNs(t0->sec, t0->nsec);
    std::int64_t first = -1;
    std::int64_t last = -1;
    long count = 0;
    const int fd = open(stampFile, O_RDONLY);
    if (fd >= 0) {
      Stamp s{};
      while (read(fd, &s, sizeof s) == static_cast<ssize_t>(sizeof s)) {
        const std::int64_t d = toNs(s.sec, s.nsec) - start;
        if (first < 0 || d < first) first = d;
        if (d > last) last = d;
        ++count;
      }
      close(fd);
    }
    if (count != expected) {
      std::fprintf(stderr, "first_start: run %ld: %ld of %ld stamps\n", r, count, expected);
    }
    std::printf("%.1f %.1f %ld %d\n", static_cast<double>(first) / 1e3,
                static_cast<double>(last) / 1e3, count, code);
    std::fflush(stdout);
  }
  unlink(stampFile);
  return 0;
}
