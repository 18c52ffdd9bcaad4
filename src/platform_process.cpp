// How many processors to start on, the allocator's per-thread reserve and
// how signals are taken, through what this system offers (see
// cmake/PlatformChecks.cmake).
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#if VELMOR_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif
#if VELMOR_HAVE_MALLOPT_ARENA_MAX
#include <malloc.h>
#endif
#if VELMOR_HAVE_SYS_TGKILL
#include <sched.h>
#include <sys/syscall.h>

#include <cerrno>
#endif

#include <poll.h>
#if VELMOR_HAVE_SIGNALFD
#include <sys/signalfd.h>
#endif

#include "kernel_sigaction.h"
#include "platform.h"

namespace velmor::platform {

std::size_t usableCores() noexcept {
#if VELMOR_HAVE_SCHED_GETAFFINITY
  // Those this process may run on, which a container or taskset narrows.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    const int count = CPU_COUNT(&cpus);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

#if VELMOR_HAVE_SYS_TGKILL
long currentThreadTask() noexcept { return ::syscall(SYS_gettid); }

void awaitThreadTaskGone(long task) noexcept {
  // A thread's exit wakes its joiner before the kernel drops it from the
  // process table, where it still counts against RLIMIT_NPROC and a pids
  // cgroup. Signal 0 to it fails with ESRCH once it is gone.
  constexpr int kMostTries = 100000;  // a safety net: it is already exiting
  const long self = ::getpid();
  for (int tries = 0; task > 0 && tries < kMostTries; ++tries) {
    if (::syscall(SYS_tgkill, self, task, 0) != 0 && errno == ESRCH) {
      return;
    }
    ::sched_yield();
  }
}
#else
// Where threads are not counted as processes (the BSDs, macOS), nothing to
// wait for; elsewhere a joined thread may count for a few microseconds more.
long currentThreadTask() noexcept { return 0; }

void awaitThreadTaskGone(long /*task*/) noexcept {}
#endif

int takeSignal(const sigset_t& set, Take how, bool& generatedByKernel) noexcept {
  generatedByKernel = false;
#if VELMOR_HAVE_SIGTIMEDWAIT
  siginfo_t info{};
  const timespec none{};
  const int signal =
      how == Take::Wait ? ::sigwaitinfo(&set, &info) : ::sigtimedwait(&set, &info, &none);
  if (signal <= 0) {
    return 0;  // EINTR, or nothing pending
  }
  generatedByKernel = info.si_code > 0;
  return signal;
#else
  // sigwait alone (macOS): it says nothing of the origin, and blocks, so
  // only a signal already pending is asked for when not waiting.
  sigset_t wanted = set;
  if (how != Take::Wait) {
    sigset_t pending;
    if (::sigpending(&pending) != 0) {
      return 0;
    }
    sigemptyset(&wanted);
    bool any = false;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&set, signal) == 1 && sigismember(&pending, signal) == 1) {
        sigaddset(&wanted, signal);
        any = true;
      }
    }
    if (!any) {
      return 0;
    }
    if (how == Take::PendingBesideAnother) {
      // The other thread may take a process's signal between our look and
      // our take, which would then wait: a SIGCHLD sent to this thread ends
      // it whatever happens, and is returned, ours or the process's.
      sigaddset(&wanted, SIGCHLD);
      ::pthread_kill(::pthread_self(), SIGCHLD);
    }
  }
  int signal = 0;
  return ::sigwait(&wanted, &signal) == 0 ? signal : 0;
#endif
}

#if VELMOR_HAVE_SIGNALFD
int openSignalWatch(const sigset_t& set) noexcept {
  return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

bool awaitSignalPending(int watch, int writable) noexcept {
  pollfd ready[2] = {{watch, POLLIN, 0}, {writable, POLLOUT, 0}};
  const nfds_t count = writable >= 0 ? 2 : 1;
  for (;;) {
    if (::poll(ready, count, -1) > 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

std::size_t takeWatched(int watch, TakenSignal* taken, std::size_t room) noexcept {
  constexpr std::size_t kMost = 8;  // more than a set of standard signals holds
  signalfd_siginfo read[kMost];
  const ssize_t got = ::read(watch, read, sizeof(signalfd_siginfo) * std::min(room, kMost));
  if (got <= 0) {
    return 0;
  }
  const std::size_t count = static_cast<std::size_t>(got) / sizeof(signalfd_siginfo);
  for (std::size_t i = 0; i < count; ++i) {
    taken[i] = {static_cast<int>(read[i].ssi_signo), read[i].ssi_code > 0};
  }
  return count;
}
#else
int openSignalWatch(const sigset_t& /*set*/) noexcept { return -1; }

bool awaitSignalPending(int /*watch*/, int /*writable*/) noexcept { return false; }

std::size_t takeWatched(int /*watch*/, TakenSignal* /*taken*/, std::size_t /*room*/) noexcept {
  return 0;
}
#endif

std::size_t librarySignalsIgnored(int* out, std::size_t room) noexcept {
  std::size_t count = 0;
  for (int signal = 1; signal < NSIG && count < room; ++signal) {
    sigset_t probe;
    sigemptyset(&probe);
    // The library refuses to name the signals it keeps for itself.
    if (sigaddset(&probe, signal) != 0 && kernel::disposition(signal) == SIG_IGN) {
      out[count++] = signal;
    }
  }
  return count;
}

void setDispositionInChild(int signal, void (*handler)(int)) noexcept {
  if (kernel::kSigactionKnown) {
    kernel::setDisposition(signal, handler);
    return;
  }
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = handler;
  ::sigaction(signal, &action, nullptr);
}

void awaitWritable(int fd, int ms) noexcept {
  pollfd ready{fd, POLLOUT, 0};
  // An interrupted wait is as good as a short one: the caller looks again.
  ::poll(&ready, 1, ms);
}

void limitAllocatorArenas() noexcept {
#if VELMOR_HAVE_MALLOPT_ARENA_MAX
  // glibc gives each new thread an arena of its own that reserves 64 MiB of
  // address space; the launcher's threads hardly allocate at all.
  ::mallopt(M_ARENA_MAX, 1);  // NOLINT(concurrency-mt-unsafe): before the first thread
#endif
}

}  // namespace velmor::platform
