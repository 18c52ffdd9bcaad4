// What both start backends share: the process preparation, the child's
// environment and null device, how the first start settles the way every
// start is made, and the start through a pipe.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <new>
#include <shared_mutex>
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

// Children are made holding this shared (ForkGuard), report pipes made
// and marked holding it exclusively.
std::shared_mutex forks;

// Report pipes held by starts in flight.
//
// Under a descriptor limit a start that finds no descriptor left for its
// pipe waits for another start's pipe to close instead of failing, since
// that one is about to be freed.
//
// A child holds a copy of every report pipe open when it was made, and a
// start reads its own pipe until every copy of its writing end is closed.
// So each child closes, before its exec (which may be slow), every number
// that has ever held an end of a report pipe, its own writing end apart:
// no start waits for another's exec. The numbers are marked as each pipe
// is made, before any child can inherit it, and never unmarked, so a
// child that reads the marks after it was made (a vfork child shares our
// memory) reads all it needs. During a launch the launcher opens no other
// descriptor, so a marked number is a report pipe's, or closed, in every
// child; a child needs nothing but its standard streams and its own pipe.
class ReportPipes {
 public:
  /// Opens a report pipe; the errno when none can be had and no start of
  /// ours holds one.
  int open(int fds[2]) noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      int made;
      {
        const std::lock_guard noFork(forks);
        made = platform::openCloseOnExecPipe(fds);
        if (made == 0) {
          mark(fds[0]);
          mark(fds[1]);
        }
      }
      if (made == 0) {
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

  /// Closes the reading end, the last of a pipe that open() gave.
  void closeReadEnd(int fd) noexcept {
    ::close(fd);
    {
      std::lock_guard lock(mutex_);
      --open_;
      ++closed_;
    }
    closedOne_.notify_all();
  }

  /// In a child: closes every marked number but `own`. Reads the marks
  /// without the lock, which a child must not take.
  void closeOthers(int own) noexcept {
    for (std::size_t word = 0; word < marked_.size(); ++word) {
      std::uint64_t bits = marked_[word].load(std::memory_order_relaxed);
      for (int bit = 0; bits != 0; ++bit, bits >>= 1) {
        const int fd = static_cast<int>(word * 64) + bit;
        if ((bits & 1) != 0 && fd != own) {
          ::close(fd);
        }
      }
    }
  }

 private:
  // A number above those marked here, where every lower one is taken,
  // stays unmarked: a sibling may then hold it until its exec, a delay.
  void mark(int fd) noexcept {
    if (fd >= 0 && static_cast<std::size_t>(fd) < marked_.size() * 64) {
      marked_[static_cast<std::size_t>(fd) / 64].fetch_or(std::uint64_t{1} << (fd % 64),
                                                          std::memory_order_relaxed);
    }
  }

  std::mutex mutex_;
  std::condition_variable closedOne_;
  std::size_t open_ = 0;
  std::uint64_t closed_ = 0;
  std::array<std::atomic<std::uint64_t>, 64> marked_{};  // descriptors 0 to 4095
};

ReportPipes reportPipes;

// Never runs past an exec, which sets a caught signal back to its default.
void catchStopBeforeExec(int /*signal*/) {}

}  // namespace

bool readableWithin(int fd, int ms) noexcept {
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    const int seen = ::poll(&ready, 1, ms);
    if (seen >= 0) {
      return seen > 0;
    }
    if (errno != EINTR) {
      return true;  // left to the read
    }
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

ForkGuard::ForkGuard() noexcept { forks.lock_shared(); }

ForkGuard::~ForkGuard() { forks.unlock_shared(); }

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
  }
}

ChildSetup::~ChildSetup() {
  if (nullDevice_ >= 0) {
    ::close(nullDevice_);
  }
}

int execInChild(const ChildSetup& setup, const char* path, char* const* argv, bool sharesMemory,
                int ownReport) noexcept {
  const SignalPlan& signals = setup.signals();
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // A vfork parent sleeps where a stop cannot reach it: were this child to
  // stop before its exec, the launcher could never complete its own stop.
  // A call the caught signal interrupts is made again (SA_RESTART).
  action.sa_handler = catchStopBeforeExec;
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; sharesMemory && i < signals.stopCount; ++i) {
    ::sigaction(signals.stopsAtDefault[i], &action, nullptr);
  }
  for (std::size_t i = 0; i < signals.resetCount; ++i) {
    if (!sharesMemory || !signals.isStopAtDefault(signals.resetInChild[i])) {
      platform::setDispositionInChild(signals.resetInChild[i], SIG_DFL);
    }
  }
  for (std::size_t i = 0; i < signals.ignoreCount; ++i) {
    platform::setDispositionInChild(signals.ignoreInChild[i], SIG_IGN);
  }
  reportPipes.closeOthers(ownReport);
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

namespace {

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
    report = execInChild(setup, path, argv, true, -1);
    ::_exit(127);
  }
  return pid;
}
#endif

// Starts `path` through fork() with a close-on-exec pipe that carries the
// errno of a failed exec back. It needs no memory shared with the child,
// so it is correct wherever fork() is; its parent waits in a read, which a
// job-control stop reaches. `briefly`, it waits a moment at most, and
// leaves the pipe's reading end to `leftToRead`.
Spawner::Result startThroughPipe(const ChildSetup& setup, const char* path, bool briefly,
                                 int& leftToRead) noexcept {
  int report[2];
  if (const int error = reportPipes.open(report); error != 0) {
    // No descriptor left for it, or the call refused (a sandbox answering
    // pipe2, which the C library's pipe may be made of).
    return VELMOR_HAVE_VFORK ? startWithoutDescriptor(setup, path) : Spawner::Result{-1, error};
  }
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid;
  {
    const ForkGuard guard;
    pid = ::fork();
  }
  if (pid == 0) {
    const int error = execInChild(setup, path, argv, false, report[1]);
    while (::write(report[1], &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int forkError = errno;
  ::close(report[1]);
  if (pid < 0) {
    reportPipes.closeReadEnd(report[0]);
    return {-1, forkError};
  }
  if (briefly && !readableWithin(report[0], kBriefWaitMs)) {
    leftToRead = report[0];
    return {pid, 0, true};
  }
  // End-of-file: the exec closed the pipe, the program runs.
  const int error = readExecReport(report[0]);
  reportPipes.closeReadEnd(report[0]);
  return {pid, error};
}

// How starts are made, settled by the first start that finds out and
// never changed after. Every start is correct whatever it read: a start
// made before the mode settles carries its own pipe, and a settled mode
// never becomes unsettled.
enum class Mode : int {
  Unverified,  // no start has shown yet whether a child shares our memory
  Shared,      // it does: the backend's fast start is trusted
  Pipe,        // it does not, or such a child is refused: fork and a pipe
};

std::atomic<Mode> mode{Mode::Unverified};

Mode currentMode() noexcept {
  const Mode current = mode.load(std::memory_order_acquire);
  if (current == Mode::Unverified && !backendSharesMemory()) {
    mode.store(Mode::Pipe, std::memory_order_release);
    return Mode::Pipe;
  }
  return current;
}

bool refusedOutright(int error) { return error == EINVAL || error == ENOSYS || error == EPERM; }

// What the first start showed: a child that ran in our memory settles the
// shared start; one refused outright, or one that ran in memory of its own,
// settles the pipe.
void settleBy(const SharedStart& first) noexcept {
  mode.store(first.pid > 0 && first.ran ? Mode::Shared : Mode::Pipe, std::memory_order_release);
}

}  // namespace

Spawner::Result startWithoutDescriptor(const ChildSetup& setup, const char* path) noexcept {
#if VELMOR_HAVE_VFORK
  char* argv[] = {const_cast<char*>(path), nullptr};
  volatile int report = 0;
  pid_t pid;
  {
    const ForkGuard guard;
    const AllSignalsBlocked blocked;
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

bool canLeaveStartsInFlight() noexcept {
  return currentMode() == Mode::Pipe || backendLeavesSharedStartsInFlight();
}

void settleStartMode() noexcept {
  if (currentMode() != Mode::Unverified) {
    return;
  }
  void* stack = kChildStackSize != 0 ? ::operator new(kChildStackSize, std::nothrow) : nullptr;
  const SharingProbe shown = probeSharingMemory(stack);
  ::operator delete(stack);
  if (shown.error == 0) {
    Mode expected = Mode::Unverified;
    mode.compare_exchange_strong(expected, shown.shared ? Mode::Shared : Mode::Pipe,
                                 std::memory_order_acq_rel);
  }
}

Spawner::~Spawner() { ::operator delete(scratch_); }

void* Spawner::scratch() noexcept {
  if (scratch_ == nullptr && kChildStackSize != 0) {
    scratch_ = ::operator new(kChildStackSize, std::nothrow);
  }
  return scratch_;
}

Spawner::Result Spawner::start(const char* path, Wait wait) noexcept {
  if (setup_.openError() != 0) {
    return {-1, setup_.openError()};
  }
  const bool briefly = wait == Wait::Briefly;
  Mode current = currentMode();
  int report[2] = {-1, -1};
  if (current == Mode::Unverified && reportPipes.open(report) != 0) {
    // No pipe to check the first start with (none left, or the call
    // refused): a child that only shows whether it shares our memory.
    const SharingProbe shown = probeSharingMemory(scratch());
    if (shown.error != 0) {
      return {-1, shown.error};  // no child could be made: the start fails so
    }
    mode.store(shown.shared ? Mode::Shared : Mode::Pipe, std::memory_order_release);
    current = mode.load(std::memory_order_acquire);
  }
  if (current == Mode::Pipe) {
    inFlightVerifies_ = false;
    return startThroughPipe(setup_, path, briefly, inFlightReport_);
  }
  const bool verifying = current == Mode::Unverified;
  const SharedStart started =
      startSharingMemory(setup_, scratch(), path, verifying ? report : nullptr, briefly);
  if (started.inFlight) {
    inFlightReport_ = verifying ? report[0] : -1;
    inFlightVerifies_ = verifying;
    return {started.pid, 0, true};
  }
  if (verifying) {
    reportPipes.closeReadEnd(report[0]);
    if (started.pid < 0 && !refusedOutright(started.startError)) {
      return {-1, started.startError};  // short of resources: nothing settled
    }
    settleBy(started);
    if (started.pid < 0) {
      return startThroughPipe(setup_, path, briefly, inFlightReport_);
    }
  }
  return started.pid < 0 ? Result{-1, started.startError} : Result{started.pid, started.error};
}

Spawner::Result Spawner::finish(const Result& inFlight) noexcept {
  if (!inFlight.inFlight) {
    return inFlight;
  }
  const int report = inFlightReport_;
  inFlightReport_ = -1;
  if (mode.load(std::memory_order_acquire) == Mode::Pipe && !inFlightVerifies_) {
    const int error = readExecReport(report);
    reportPipes.closeReadEnd(report);
    return {inFlight.pid, error};
  }
  const SharedStart started = finishSharingMemory(scratch_, report);
  if (inFlightVerifies_) {
    reportPipes.closeReadEnd(report);
    settleBy(started);
  }
  return {started.pid, started.error};
}

}  // namespace velmor
