// Descriptors: none inherited reaches a child, and pipes are close-on-exec
// before any child could see them, through the best calls this system has
// (see cmake/PlatformChecks.cmake) and plain POSIX ones where it has none or
// refuses them (an old kernel, a sandbox).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#if VELMOR_HAVE_SYS_CLOSE_RANGE || VELMOR_HAVE_SYS_PIPE2
#include <sys/syscall.h>
#endif
#if VELMOR_HAVE_CLOSE_RANGE && __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform.h"

namespace velmor::platform {
namespace {

void markCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// One call for the whole range, where the system has it and allows it.
bool markRangeAtOnce([[maybe_unused]] int first) {
#if VELMOR_HAVE_CLOSE_RANGE
  return ::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0;
#elif VELMOR_HAVE_SYS_CLOSE_RANGE
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  return ::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, kCloseRangeCloexec) == 0;
#else
  return false;
#endif
}

// The process's own list of its descriptors, where the system keeps one
// (Linux's /proc, and /dev/fd where it lists every descriptor: macOS,
// FreeBSD with fdescfs). Finds every descriptor whatever the limits.
bool markListed(int first) {
  for (const char* list : {"/proc/self/fd", "/dev/fd"}) {
    DIR* dir = ::opendir(list);
    if (dir == nullptr) continue;
    const int own = ::dirfd(dir);
    // A real list holds the descriptor it is read through; a stub that
    // holds only 0 to 2 (FreeBSD's /dev/fd without fdescfs) does not.
    bool complete = false;
    // The stream is this call's own: readdir is safe on it.
    while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd < first || fd > INT_MAX) continue;
      if (fd == own) {
        complete = true;
      } else {
        markCloseOnExec(static_cast<int>(fd));
      }
    }
    ::closedir(dir);
    if (complete) return true;
  }
  return false;
}

// Every number a descriptor may have, when nothing lists them: both limits
// may have been lowered below descriptors already open, so at least 2^20
// (Linux's usual ceiling, fs.nr_open), or the hard limit where it is higher.
// poll() reports every closed descriptor of a batch as POLLNVAL in one call,
// so this is a few thousand system calls.
void markByWalking(int first) {
  constexpr rlim_t kUsualCeiling = rlim_t{1} << 20;
  constexpr rlim_t kMostWalked = rlim_t{1} << 24;
  rlimit limit{};
  rlim_t last = kMostWalked;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) {
    last = std::clamp(limit.rlim_max, kUsualCeiling, kMostWalked);
  }
  const int end = static_cast<int>(last);
  // poll() takes no more descriptors at once than the soft limit.
  const rlim_t soft = limit.rlim_cur == 0 ? 1 : limit.rlim_cur;
  constexpr int kMostBatched = 256;
  const int batchSize = static_cast<int>(std::min<rlim_t>(soft, kMostBatched));
  pollfd batch[kMostBatched];
  for (int base = first; base < end; base += batchSize) {
    const int count = std::min(batchSize, end - base);
    for (int i = 0; i < count; ++i) batch[i] = {base + i, 0, 0};
    if (::poll(batch, static_cast<nfds_t>(count), 0) < 0) {
      // Refused for another reason: mark one by one.
      for (int i = 0; i < count; ++i) batch[i].revents = 0;
    }
    for (int i = 0; i < count; ++i) {
      if ((batch[i].revents & POLLNVAL) == 0) markCloseOnExec(base + i);
    }
  }
}

#if VELMOR_HAVE_PIPE2
// Whether pipes are made in two steps (pipe, then FD_CLOEXEC), decided once
// by probePipes while the process has one thread and constant after.
std::atomic<bool> twoStepPipes{false};

bool refused(int error) { return error == ENOSYS || error == EPERM; }

// The system call where there is one: a library's pipe2 may make the pipe in
// two steps of its own when the kernel refuses it, with no fork held off.
int pipeCloseOnExec(int fds[2]) {
#if VELMOR_HAVE_SYS_PIPE2
  return static_cast<int>(::syscall(SYS_pipe2, fds, O_CLOEXEC));
#else
  return ::pipe2(fds, O_CLOEXEC);
#endif
}
#endif

}  // namespace

void markCloseOnExecFrom(int first) noexcept {
  if (markRangeAtOnce(first) || markListed(first)) return;
  markByWalking(first);
}

void probePipes() noexcept {
#if VELMOR_HAVE_PIPE2
  int fds[2];
  if (pipeCloseOnExec(fds) == 0) {
    ::close(fds[0]);
    ::close(fds[1]);
  } else if (refused(errno)) {
    // An old kernel or a sandbox: the plain call still works.
    twoStepPipes.store(true, std::memory_order_relaxed);
  }
#endif
}

int openCloseOnExecPipe(int fds[2]) noexcept {
#if VELMOR_HAVE_PIPE2
  if (!twoStepPipes.load(std::memory_order_relaxed)) return pipeCloseOnExec(fds);
#endif
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}

}  // namespace velmor::platform
