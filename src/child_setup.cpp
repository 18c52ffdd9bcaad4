// What both start backends share: the process preparation, the child's
// environment and null device, and the start through a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>

#include "platform.h"
#include "spawner.h"

namespace velmor {
namespace {

int openNullDevice(int flags) {
  int fd;
  do {
    fd = ::open("/dev/null", flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Each name at its first occurrence. An entry without '=' defines no name:
// it is passed on as it stands and hides nothing after it.
std::vector<char*> uniqueEnvironment(char* const* environment) {
  std::vector<char*> unique;
  std::unordered_set<std::string_view> seen;
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::size_t equals = variable.find('=');
    if (equals == std::string_view::npos || seen.insert(variable.substr(0, equals)).second) {
      unique.push_back(*entry);
    }
  }
  unique.push_back(nullptr);
  return unique;
}

// Report pipes held by starts in flight. Under a descriptor limit a start
// that finds no descriptor left for its pipe waits for another start's pipe
// to close instead of failing, since that one is about to be freed.
class ReportPipes {
 public:
  /// Opens a report pipe; the errno when none can be had and no start of
  /// ours holds one.
  int open(int fds[2]) noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (platform::openCloseOnExecPipe(fds) == 0) {
        ++open_;
        return 0;
      }
      const int error = errno;
      if ((error != EMFILE && error != ENFILE) || open_ == 0) {
        return error;  // nothing of ours will free a descriptor
      }
      const std::uint64_t closedBefore = closed_;
      closedOne_.wait(lock, [&] { return closed_ != closedBefore; });
    }
  }

  /// Closes the last end of a pipe that open() gave.
  void close(int fd) noexcept {
    ::close(fd);
    {
      std::lock_guard lock(mutex_);
      --open_;
      ++closed_;
    }
    closedOne_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable closedOne_;
  std::size_t open_ = 0;
  std::uint64_t closed_ = 0;
};

ReportPipes reportPipes;

}  // namespace

void prepareProcess() noexcept {
  // Descriptors opened later must never land on 0 to 2, or a child's dup
  // onto that number would be a no-op that leaves it close-on-exec.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int opened = openNullDevice(O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::close(opened);
      } else if (opened == fd) {
        ::fcntl(fd, F_SETFD, 0);
      }
    }
  }
  platform::markCloseOnExecFrom(3);
  platform::probePipes();
  platform::limitAllocatorArenas();
}

ChildSetup::ChildSetup(char* const* environment, const SignalPlan& signals) noexcept
    : signals_(signals) {
  try {
    environment_ = uniqueEnvironment(environment);
  } catch (const std::bad_alloc&) {
    openError_ = ENOMEM;
    return;
  }
  nullDevice_ = openNullDevice(O_RDWR);
  if (nullDevice_ < 0) {
    openError_ = errno;
    return;
  }
  backend_ = makeBackend(*this);
}

ChildSetup::~ChildSetup() {
  destroyBackend(backend_);
  if (nullDevice_ >= 0) {
    ::close(nullDevice_);
  }
}

int readExecReport(int fd) noexcept {
  int error = 0;
  ssize_t got;
  do {
    got = ::read(fd, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

namespace {

// The child's side of a start, from fork (or vfork) to exec: only
// async-signal-safe calls. Returns the errno of the step that failed.
int execInChild(const ChildSetup& setup, const char* path, char* const* argv) noexcept {
  const SignalPlan& signals = setup.signals();
  struct sigaction restored {};
  restored.sa_handler = SIG_DFL;
  for (std::size_t i = 0; i < signals.resetCount; ++i) {
    ::sigaction(signals.resetInChild[i], &restored, nullptr);
  }
  restored.sa_handler = SIG_IGN;
  for (std::size_t i = 0; i < signals.ignoreCount; ++i) {
    ::sigaction(signals.ignoreInChild[i], &restored, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  // In the child, which has one thread.
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) == 0 &&  // NOLINT(concurrency-mt-unsafe)
      ::dup2(setup.nullDevice(), 0) == 0 && ::dup2(setup.nullDevice(), 1) == 1 &&
      ::dup2(setup.nullDevice(), 2) == 2) {
    ::execve(path, argv, setup.environment());
  }
  return errno != 0 ? errno : EINVAL;
}

#if VELMOR_HAVE_VFORK
// With no descriptor left for a report pipe (and none of ours about to be
// freed), vfork: the child shares our memory until it has exec'd or given
// up, which suspends this thread meanwhile, so it leaves the errno of a
// failed exec where this thread finds it on resuming. Apart, so that the
// frame vfork returns into twice holds nothing else.
__attribute__((noinline)) pid_t vforkAndExec(const ChildSetup& setup, const char* path,
                                             char* const* argv, volatile int& report) noexcept {
  const pid_t pid = ::vfork();
  if (pid == 0) {
    report = execInChild(setup, path, argv);
    ::_exit(127);
  }
  return pid;
}

#endif

}  // namespace

Spawner::Result startWithoutDescriptor(const ChildSetup& setup, const char* path) noexcept {
#if VELMOR_HAVE_VFORK
  char* argv[] = {const_cast<char*>(path), nullptr};
  volatile int report = 0;
  pid_t pid;
  {
    const platform::ForkGuard guard;
    pid = vforkAndExec(setup, path, argv, report);
  }
  if (pid < 0) {
    return {-1, errno};
  }
  return {pid, report};
#else
  (void)setup;
  (void)path;
  return {-1, EMFILE};
#endif
}

Spawner::Result startThroughPipe(const ChildSetup& setup, const char* path) noexcept {
  int report[2];
  if (const int error = reportPipes.open(report); error != 0) {
    // No descriptor left for it, or the call refused (a sandbox answering
    // pipe2, which the C library's pipe may be made of).
    return VELMOR_HAVE_VFORK ? startWithoutDescriptor(setup, path) : Spawner::Result{-1, error};
  }
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid;
  {
    const platform::ForkGuard guard;
    pid = ::fork();
  }
  if (pid == 0) {
    const int error = execInChild(setup, path, argv);
    while (::write(report[1], &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int forkError = errno;
  ::close(report[1]);
  if (pid < 0) {
    reportPipes.close(report[0]);
    return {-1, forkError};
  }
  // End-of-file: the exec closed the pipe, the program runs.
  const int error = readExecReport(report[0]);
  reportPipes.close(report[0]);
  return {pid, error};
}

}  // namespace velmor
