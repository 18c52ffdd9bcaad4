// What both start backends share: the process preparation, the child's
// environment and null device, and the start through a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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
  nullInput_ = openNullDevice(O_RDONLY);
  if (nullInput_ < 0) {
    openError_ = errno;
    return;
  }
  nullOutput_ = openNullDevice(O_WRONLY);
  if (nullOutput_ < 0) {
    openError_ = errno;
    return;
  }
  backend_ = makeBackend(*this);
}

ChildSetup::~ChildSetup() {
  destroyBackend(backend_);
  if (nullInput_ >= 0) {
    ::close(nullInput_);
  }
  if (nullOutput_ >= 0) {
    ::close(nullOutput_);
  }
}

void blockAllSignals(sigset_t& previous) noexcept {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
}

int readExecReport(int fd) noexcept {
  int error = 0;
  ssize_t got;
  do {
    got = ::read(fd, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

Spawner::Result startThroughPipe(const ChildSetup& setup, const char* path,
                                 pid_t* childPid) noexcept {
  int report[2];
  if (platform::openCloseOnExecPipe(report) != 0) {
    return {-1, errno};
  }
  char* argv[] = {const_cast<char*>(path), nullptr};
  const SignalPlan& signals = setup.signals();
  // The child holds copies of our handlers until it has reset them; the
  // section stays open until its exec is known to have succeeded.
  StartSection section(signals);
  pid_t pid;
  {
    const platform::ForkGuard guard;
    pid = ::fork();
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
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
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) == 0 && ::dup2(setup.nullInput(), 0) == 0 &&
        ::dup2(setup.nullOutput(), 1) == 1 && ::dup2(setup.nullOutput(), 2) == 2) {
      ::execve(path, argv, setup.environment());
    }
    const int error = errno != 0 ? errno : EINVAL;
    while (::write(report[1], &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int forkError = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return {-1, forkError};
  }
  publishChildPid(childPid, pid);
  // End-of-file: the exec closed the pipe, the program runs.
  const int error = readExecReport(report[0]);
  ::close(report[0]);
  if (error == 0) {
    section.started(pid);
  }
  return {pid, error};
}

}  // namespace velmor
