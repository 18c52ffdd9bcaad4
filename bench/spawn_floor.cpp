// Spawn floors and the timing harness for bench/run.sh.
//
//   spawn_floor vfork N T PROGRAM   start PROGRAM N times from T threads with
//                                   clone(CLONE_VM|CLONE_VFORK) on one stack
//                                   per thread, reap from one thread
//   spawn_floor posix N T PROGRAM   the same through posix_spawn
//   spawn_floor measure [-i IN] [-o OUT] [-e ERR] [-s] [-c] [-t SECS] -- CMD...
//                                   run CMD, print "wall_s maxrss_kib
//                                   max_threads status", and with -c also
//                                   "foreign_cores steal_cores": the CPU that
//                                   other processes used meanwhile (busy
//                                   time in /proc/stat less CMD's own) and
//                                   the time the hypervisor took, both per
//                                   second of wall time
//
// The floors do nothing a launcher could skip: no output, no bookkeeping
// beyond counting. They are what the launcher is compared against.

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// The vfork child shares the parent's memory and TLS, so it must not touch
// errno or anything else of libc: raw system calls only.
#if defined(__x86_64__)
long rawSyscall(long nr, long a, long b, long c, long d) {
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
}
#elif defined(__aarch64__)
long rawSyscall(long nr, long a, long b, long c, long d) {
  register long x8 __asm__("x8") = nr;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}
#else
#error "raw system calls are only written for x86_64 and aarch64"
#endif

constexpr std::size_t kStackSize = 64 * 1024;

struct Shared {
  long n = 0;
  const char* path = nullptr;
  char* argv[2] = {nullptr, nullptr};
  int nullIn = -1;
  int nullOut = -1;

  std::atomic<long> next{0};
  std::atomic<long> spawnFailures{0};
  std::atomic<long> execFailures{0};
  std::atomic<int> firstErrno{0};
  std::atomic<int> running{0};
  std::atomic<bool> done{false};
  // Bumped after every start so that a reaper that found no child sleeps
  // until there is one.
  std::atomic<unsigned> generation{0};
};

struct ChildArgs {
  const Shared* shared;
  int err;  // written by the child when it cannot exec; read after clone
};

int childMain(void* p) {
  auto* a = static_cast<ChildArgs*>(p);
  const Shared& s = *a->shared;
  long r = rawSyscall(SYS_dup3, s.nullIn, 0, 0, 0);
  if (r >= 0) r = rawSyscall(SYS_dup3, s.nullOut, 1, 0, 0);
  if (r >= 0) r = rawSyscall(SYS_dup3, s.nullOut, 2, 0, 0);
  if (r >= 0) {
    std::uint64_t empty = 0;
    r = rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0,
                   sizeof empty);
  }
  if (r >= 0) {
    r = rawSyscall(SYS_execve, reinterpret_cast<long>(s.path), reinterpret_cast<long>(s.argv),
                   reinterpret_cast<long>(environ), 0);
  }
  a->err = static_cast<int>(-r);
  rawSyscall(SYS_exit_group, 127, 0, 0, 0);
  return 127;
}

void noteFailure(Shared& s, std::atomic<long>& counter, int err) {
  counter.fetch_add(1, std::memory_order_relaxed);
  int none = 0;
  s.firstErrno.compare_exchange_strong(none, err, std::memory_order_relaxed);
}

void started(Shared& s) {
  s.generation.fetch_add(1, std::memory_order_release);
  s.generation.notify_one();
}

void finishSpawner(Shared& s) {
  if (s.running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    s.done.store(true, std::memory_order_release);
    started(s);
  }
}

// The spawning threads leave SIGCHLD unblocked: the kernel then drops it at
// once (default action), where a blocked one would be queued and wake some
// other thread of ours for every child that ends.
void vforkSpawner(Shared& s) {
  void* stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    std::perror("mmap");
    std::_Exit(2);
  }
  char* top = static_cast<char*>(stack) + kStackSize;
  ChildArgs args{&s, 0};
  while (s.next.fetch_add(1, std::memory_order_relaxed) < s.n) {
    args.err = 0;
    const int pid = clone(childMain, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    if (pid < 0) {
      noteFailure(s, s.spawnFailures, errno);
      continue;
    }
    if (args.err != 0) noteFailure(s, s.execFailures, args.err);
    started(s);
  }
  munmap(stack, kStackSize);
  finishSpawner(s);
}

void posixSpawner(Shared& s) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, s.nullIn, 0);
  posix_spawn_file_actions_adddup2(&actions, s.nullOut, 1);
  posix_spawn_file_actions_adddup2(&actions, s.nullOut, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  while (s.next.fetch_add(1, std::memory_order_relaxed) < s.n) {
    pid_t pid = 0;
    const int err = posix_spawn(&pid, s.path, &actions, &attr, s.argv, environ);
    if (err != 0) {
      // glibc reports a failed exec here and collects that child itself.
      noteFailure(s, s.execFailures, err);
      continue;
    }
    started(s);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  finishSpawner(s);
}

long reaper(Shared& s) {
  long reaped = 0;
  for (;;) {
    const unsigned gen = s.generation.load(std::memory_order_acquire);
    const bool allStarted = s.done.load(std::memory_order_acquire);
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid > 0) {
      ++reaped;
      continue;
    }
    if (errno == EINTR) continue;
    if (allStarted) break;  // every child existed before this waitpid
    s.generation.wait(gen, std::memory_order_acquire);
  }
  return reaped;
}

long parseCount(const char* text, const char* what) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0) {
    std::fprintf(stderr, "spawn_floor: bad %s '%s'\n", what, text);
    std::exit(2);
  }
  return v;
}

int runFloor(bool useVfork, int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: spawn_floor vfork|posix N THREADS PROGRAM\n");
    return 2;
  }
  static Shared s;
  s.n = parseCount(argv[2], "N");
  const long threads = parseCount(argv[3], "THREADS");
  if (threads < 1) {
    std::fprintf(stderr, "spawn_floor: THREADS must be at least 1\n");
    return 2;
  }
  s.path = argv[4];
  s.argv[0] = argv[4];

  // Nothing the caller left open may reach the children.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    std::perror("close_range");
    return 2;
  }
  s.nullIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
  s.nullOut = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (s.nullIn < 0 || s.nullOut < 0) {
    std::perror("/dev/null");
    return 2;
  }

  s.running.store(static_cast<int>(threads));
  std::vector<std::thread> spawners;
  spawners.reserve(static_cast<std::size_t>(threads));
  long reaped = 0;
  std::thread reap([&] { reaped = reaper(s); });
  for (long i = 0; i < threads; ++i) {
    if (useVfork) {
      spawners.emplace_back(vforkSpawner, std::ref(s));
    } else {
      spawners.emplace_back(posixSpawner, std::ref(s));
    }
  }
  for (auto& t : spawners) t.join();
  reap.join();

  const long spawnFail = s.spawnFailures.load();
  const long execFail = s.execFailures.load();
  if (spawnFail != 0 || execFail != 0) {
    std::fprintf(stderr, "spawn_floor: %ld of %ld not started (%ld clone, %ld exec): %s\n",
                 spawnFail + execFail, s.n, spawnFail, execFail,
                 std::strerror(s.firstErrno.load()));
    return 1;
  }
  (void)reaped;
  return 0;
}

// ---- measure ---------------------------------------------------------------

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int countTasks(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* dir = opendir(path);
  if (dir == nullptr) return 0;
  int n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// Busy and stolen CPU time of the whole machine so far, in seconds, from
// the first line of /proc/stat; {-1, -1} where it cannot be read.
struct MachineTime {
  double busy = -1;
  double steal = -1;
};

MachineTime machineTime() {
  MachineTime time;
  FILE* stat = std::fopen("/proc/stat", "re");
  if (stat == nullptr) return time;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
  if (std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                  &iowait, &irq, &softirq, &steal) == 8) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    time.busy = static_cast<double>(user + nice + system + irq + softirq) / tick;
    time.steal = static_cast<double>(steal) / tick;
  }
  std::fclose(stat);
  return time;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

volatile sig_atomic_t gChild = 0;
volatile sig_atomic_t gTimedOut = 0;

void onAlarm(int) {
  gTimedOut = 1;
  if (gChild > 0) kill(static_cast<pid_t>(gChild), SIGKILL);
}

int runMeasure(int argc, char** argv) {
  const char* in = "/dev/null";
  const char* out = "/dev/null";
  const char* err = "/dev/null";
  bool sample = false;
  bool machine = false;
  unsigned timeout = 0;
  int i = 2;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-s") {
      sample = true;
      continue;
    }
    if (a == "-c") {
      machine = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (a == "-i") {
      in = argv[++i];
    } else if (a == "-o") {
      out = argv[++i];
    } else if (a == "-e") {
      err = argv[++i];
    } else if (a == "-t") {
      timeout = static_cast<unsigned>(parseCount(argv[++i], "timeout"));
    } else {
      break;
    }
  }
  if (i >= argc) {
    std::fprintf(
        stderr,
        "usage: spawn_floor measure [-i IN] [-o OUT] [-e ERR] [-s] [-c] [-t SECS] -- CMD...\n");
    return 2;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0644);

  struct sigaction sa {};
  sa.sa_handler = onAlarm;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, nullptr);

  const MachineTime before = machine ? machineTime() : MachineTime{};
  const double t0 = monotonicSeconds();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[i], &actions, nullptr, argv + i, environ);
  if (rc != 0) {
    std::fprintf(stderr, "measure: %s: %s\n", argv[i], std::strerror(rc));
    return 2;
  }
  gChild = pid;
  if (timeout != 0) alarm(timeout);

  std::atomic<bool> finished{false};
  int maxTasks = 0;
  std::thread sampler;
  if (sample) {
    sampler = std::thread([&] {
      while (!finished.load(std::memory_order_relaxed)) {
        const int n = countTasks(pid);
        if (n > maxTasks) maxTasks = n;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
      }
    });
  }

  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double t1 = monotonicSeconds();
  const MachineTime after = machine ? machineTime() : MachineTime{};
  alarm(0);
  finished.store(true);
  if (sampler.joinable()) sampler.join();

  int code = 0;
  if (gTimedOut != 0) {
    code = -1;
  } else if (WIFEXITED(status)) {
    code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    code = 128 + WTERMSIG(status);
  }
  std::printf("%.6f %ld %d %d", t1 - t0, usage.ru_maxrss, maxTasks, code);
  if (machine) {
    // wait4 counts the command and every descendant it reaped.
    const double own = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    const double wall = t1 - t0;
    if (before.busy < 0 || after.busy < 0 || wall <= 0) {
      std::printf(" -1 -1");
    } else {
      const double foreign = std::max(0.0, after.busy - before.busy - own);
      std::printf(" %.2f %.2f", foreign / wall, (after.steal - before.steal) / wall);
    }
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "vfork") return runFloor(true, argc, argv);
  if (mode == "posix") return runFloor(false, argc, argv);
  if (mode == "measure") return runMeasure(argc, argv);
  std::fprintf(
      stderr,
      "usage: spawn_floor vfork|posix N THREADS PROGRAM\n"
      "       spawn_floor measure [-i IN] [-o OUT] [-e ERR] [-s] [-c] [-t SECS] -- CMD...\n");
  return 2;
}
