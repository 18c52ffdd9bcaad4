// Linux and glibc forms of the platform services.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace velmor::platform {
namespace {

bool copyOut(const char* text, char* buffer, std::size_t size) {
  if (text == nullptr || size == 0) return false;
  const std::size_t length = std::min(std::strlen(text), size - 1);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return true;
}

}  // namespace

void markCloseOnExecFrom(int first) noexcept {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  // Kernels before 5.11 lack the flag: walk the descriptor table instead.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const int last = limit > 0 && limit < (1L << 20) ? static_cast<int>(limit) : (1 << 20);
  for (int fd = first; fd < last; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

std::size_t usableCores() noexcept {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    const int count = CPU_COUNT(&cpus);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

// strerrordesc_np and sigdescr_np, unlike strerror and strsignal, are
// thread-safe and say when they have no text instead of making one up.
bool describeError(int error, char* buffer, std::size_t size) noexcept {
  return copyOut(::strerrordesc_np(error), buffer, size);
}

bool describeSignal(int signal, char* buffer, std::size_t size) noexcept {
  return copyOut(::sigdescr_np(signal), buffer, size);
}

int openCloseOnExecPipe(int fds[2]) noexcept { return ::pipe2(fds, O_CLOEXEC); }

ForkGuard::ForkGuard() noexcept = default;
ForkGuard::~ForkGuard() = default;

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

void limitAllocatorArenas() noexcept {
  // glibc gives each new thread an arena of its own that reserves 64 MiB of
  // address space; the launcher's threads hardly allocate at all.
  ::mallopt(M_ARENA_MAX, 1);
}

}  // namespace velmor::platform
