// The Linux start backend: a vfork-style clone.
//
// clone(CLONE_VM | CLONE_VFORK) runs the child in our address space and
// suspends this thread until the child has exec'd or exited, which avoids
// both copying the address space and glibc posix_spawn's per-call stack
// mapping (whose unmapping serialises spawning threads on TLB shootdowns).
// The child runs on a stack each starting thread makes once, off its own
// stack (the main thread's may be as small as the system lets any tool run
// with): the thread is suspended meanwhile and signals cannot run on it
// (the vfork wait takes only fatal ones), so nothing else touches that
// memory. Should that memory not be had, the child runs on a buffer in the
// starting thread's own frame instead.
//
// What may run in the child, until execve replaces it:
// - only raw system calls: no allocation, no locks, no sanitizer hooks, and
//   errno is the parent thread's (which is suspended, so clobbering it is
//   harmless);
// - the child shares our memory but has its own copy of our signal
//   handlers; a handler run there would act on our memory. The launcher's
//   one handler (SIGCHLD's) is blocked in the thread the child is cloned
//   from, and the child resets it to its default, and gives back an
//   "ignore" the launcher could not keep, before it empties its mask.
//
// The child tells the parent how the exec went through shared memory. An
// emulator that runs CLONE_VFORK as a fork (qemu-user) loses that report,
// and some sandboxes refuse CLONE_VM: the first start finds out, through a
// pipe that carries the same report, and from then on every start goes
// through the pipe (startThroughPipe). That start is made before the
// launcher has any other thread, and settleStartMode decides with a probe
// where it did not, so the mode never changes under a running start.
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "platform.h"
#include "spawner.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's clone interceptor treats every clone as a fork; with
// CLONE_VM the child's fork bookkeeping lands in our own memory and wrecks
// the parent's. The child here runs no instrumented code, so glibc's entry
// point behind the interceptor is the honest one to call.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#define VELMOR_CLONE __clone
#else
#define VELMOR_CLONE ::clone
#endif

namespace velmor {

struct ChildSetup::Backend {};

ChildSetup::Backend* makeBackend(const ChildSetup& /*setup*/) noexcept { return nullptr; }
void destroyBackend(ChildSetup::Backend* /*backend*/) noexcept {}

namespace {

// The child makes a handful of raw system calls and nothing else.
constexpr std::size_t kChildStackSize = std::size_t{16} * 1024;

// The kernel's own struct sigaction, for the raw call in the child. Only the
// layouts checked here are used; elsewhere every start goes through a pipe.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__arm__)
constexpr bool kRawSignalResetKnown = true;
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
#else
constexpr bool kRawSignalResetKnown = false;
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  std::uint64_t mask;
};
#endif
constexpr std::size_t kKernelSigsetSize = sizeof(std::uint64_t);

enum class Mode : int {
  Unverified,   // no start has shown yet whether the child shares our memory
  SharedClone,  // it does: the vfork-style start is trusted
  Pipe,         // it does not, or CLONE_VM is refused: start through a pipe
};

std::atomic<Mode> mode{kRawSignalResetKnown ? Mode::Unverified : Mode::Pipe};

struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* environment;
  const int* resetSignals;
  std::size_t resetCount;
  const int* ignoreSignals;
  std::size_t ignoreCount;
  int nullDevice;
  int reportFd;        // -1, or a pipe carrying the error too while unverified
  volatile int ran;    // set by the child first: proof that memory is shared
  volatile int error;  // written by the child, read once the parent resumes
};

__attribute__((no_sanitize("address", "undefined", "thread"))) int childMain(void* raw) {
  auto* args = static_cast<ChildArgs*>(raw);
  args->ran = 1;
  const KernelSigaction byDefault{};  // SIG_DFL, no flags, empty mask
  for (std::size_t i = 0; i < args->resetCount; ++i) {
    ::syscall(SYS_rt_sigaction, args->resetSignals[i], &byDefault, nullptr, kKernelSigsetSize);
  }
  KernelSigaction ignored{};
  ignored.handler = SIG_IGN;
  for (std::size_t i = 0; i < args->ignoreCount; ++i) {
    ::syscall(SYS_rt_sigaction, args->ignoreSignals[i], &ignored, nullptr, kKernelSigsetSize);
  }
  const std::uint64_t emptyMask = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &emptyMask, nullptr, kKernelSigsetSize) == 0 &&
      ::syscall(SYS_dup3, args->nullDevice, 0, 0) == 0 &&
      ::syscall(SYS_dup3, args->nullDevice, 1, 0) == 1 &&
      ::syscall(SYS_dup3, args->nullDevice, 2, 0) == 2) {
    ::syscall(SYS_execve, args->path, args->argv, args->environment);
  }
  const int error = errno != 0 ? errno : EINVAL;
  args->error = error;
  if (args->reportFd >= 0) {
    ::syscall(SYS_write, args->reportFd, &error, sizeof error);
  }
  ::syscall(SYS_exit_group, 127);
  return 127;
}

}  // namespace

Spawner::~Spawner() { ::operator delete(scratch_); }

void Spawner::ensureChildStack() noexcept {
  if (scratch_ == nullptr) {
    scratch_ = ::operator new(kChildStackSize, std::nothrow);
  }
}

// Its clone needs nothing that may run short but a process; its pipe starts
// find their own way when no pipe can be made.
bool Spawner::startNextAnotherWay(int /*error*/) noexcept { return false; }

namespace {

// One vfork-style clone of `args` on `stack` (kChildStackSize bytes).
// Returns the pid, or -1 with `error` set.
pid_t cloneSharing(ChildArgs& args, void* stack, int& error) {
  void* stackTop = static_cast<char*>(stack) + kChildStackSize;
  // CLONE_VFORK suspends this thread until the child has exec'd or exited,
  // so args.error is settled when clone returns. The child gets a copy of
  // our descriptor table, as a fork's does.
  const platform::ForkGuard guard;
  const pid_t pid = VELMOR_CLONE(childMain, stackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  error = errno;
  return pid;
}

// The same on a stack in this frame, for a thread that could not make one:
// apart, so that no other start pays for the frame.
__attribute__((noinline)) pid_t cloneSharingOnFrame(ChildArgs& args, int& error) {
  alignas(64) char stack[kChildStackSize];
  return cloneSharing(args, stack, error);
}

// A child that only shows whether it shares our memory, for a first start
// that has no descriptor to spare for its pipe. It sends no signal when it
// ends, so waits for our other children (which take only those that signal
// SIGCHLD) never see it, and this thread reaps it at once.
__attribute__((no_sanitize("address", "undefined", "thread"))) int probeMain(void* raw) {
  *static_cast<volatile int*>(raw) = 1;
  ::syscall(SYS_exit_group, 0);
  return 0;
}

// Settles the mode without a descriptor, the probe running on `stack`
// (kChildStackSize bytes): 0 once it is settled, or the errno of a probe
// that could not be made for want of resources.
int settleModeWithoutPipe(void* stack) {
  volatile int ran = 0;
  const pid_t pid = VELMOR_CLONE(probeMain, static_cast<char*>(stack) + kChildStackSize,
                                 CLONE_VM | CLONE_VFORK, const_cast<int*>(&ran));
  const int error = errno;
  if (pid < 0) {
    if (error != EINVAL && error != ENOSYS && error != EPERM) {
      return error;
    }
    mode.store(Mode::Pipe, std::memory_order_release);
    return 0;
  }
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | static_cast<int>(__WCLONE)) <
             0 &&
         errno == EINTR) {
  }
  mode.store(ran != 0 ? Mode::SharedClone : Mode::Pipe, std::memory_order_release);
  return 0;
}

__attribute__((noinline)) int settleModeWithoutPipeOnFrame() {
  alignas(64) char stack[kChildStackSize];
  return settleModeWithoutPipe(stack);
}

}  // namespace

namespace {

// How the first start went, which settles the mode: `ran` tells whether its
// child shared our memory (and left `error` there), `report` is the pipe
// the child wrote to otherwise. A start refused outright (no child exists)
// comes back with no pid and no error, to be made through a pipe.
Spawner::Result settleByFirstStart(pid_t pid, int cloneError, bool ran, int error, int report) {
  if (pid < 0) {
    if (cloneError == EINVAL || cloneError == ENOSYS || cloneError == EPERM) {
      // Refused outright rather than short of resources: this system will
      // not give us a shared-memory child.
      mode.store(Mode::Pipe, std::memory_order_release);
      return {-1, 0};
    }
    return {-1, cloneError};
  }
  if (ran) {
    mode.store(Mode::SharedClone, std::memory_order_release);
    return {pid, error};
  }
  // The child ran in memory of its own: only the pipe knows how its exec
  // went.
  mode.store(Mode::Pipe, std::memory_order_release);
  return {pid, readExecReport(report)};
}

}  // namespace

void settleStartMode(const ChildSetup& setup) noexcept {
  if (setup.openError() == 0 && mode.load(std::memory_order_acquire) == Mode::Unverified) {
    settleModeWithoutPipeOnFrame();
  }
}

Spawner::Result Spawner::start(const char* path) noexcept {
  if (setup_.openError() != 0) {
    return {-1, setup_.openError()};
  }
  const SignalPlan& signals = setup_.signals();
  Mode current = mode.load(std::memory_order_acquire);
  // Until a start has shown that the child shares our memory, its report
  // also travels through a pipe.
  int report[2] = {-1, -1};
  if (current == Mode::Unverified && platform::openCloseOnExecPipe(report) != 0) {
    // The clone itself needs no pipe (none left, or the call refused):
    // find out another way.
    ensureChildStack();
    const int error =
        scratch_ != nullptr ? settleModeWithoutPipe(scratch_) : settleModeWithoutPipeOnFrame();
    if (error != 0) {
      return {-1, error};
    }
    current = mode.load(std::memory_order_acquire);
  }
  if (current == Mode::Pipe) {
    return startThroughPipe(setup_, path);
  }
  const bool verifying = current == Mode::Unverified;
  char* argv[] = {const_cast<char*>(path), nullptr};
  ChildArgs args{path,
                 argv,
                 setup_.environment(),
                 signals.resetInChild,
                 signals.resetCount,
                 signals.ignoreInChild,
                 signals.ignoreCount,
                 setup_.nullDevice(),
                 report[1],
                 0,
                 0};
  ensureChildStack();
  int cloneError = 0;
  const pid_t pid = scratch_ != nullptr ? cloneSharing(args, scratch_, cloneError)
                                        : cloneSharingOnFrame(args, cloneError);
  if (!verifying) {
    return pid < 0 ? Result{-1, cloneError} : Result{pid, args.error};
  }
  ::close(report[1]);
  const Result result = settleByFirstStart(pid, cloneError, args.ran != 0, args.error, report[0]);
  ::close(report[0]);
  return result.pid < 0 && mode.load(std::memory_order_acquire) == Mode::Pipe && result.error == 0
             ? startThroughPipe(setup_, path)
             : result;
}

}  // namespace velmor
