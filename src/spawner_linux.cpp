// The Linux start backend: a clone that shares our memory until it execs.
//
// clone(CLONE_VM) runs the child in our address space, which avoids both
// copying the address space and glibc posix_spawn's per-call stack mapping
// (whose unmapping serialises spawning threads on TLB shootdowns). The
// child runs on a stack each starting thread makes once, off its own stack
// (the main thread's may be as small as the system lets any tool run
// with); should that memory not be had, on a buffer in the starting
// thread's own frame instead.
//
// The starting thread waits for the child's exec in a futex: the kernel
// clears the word it gave as CLONE_CHILD_CLEARTID, and wakes it, once the
// child has exec'd or exited, which is what CLONE_VFORK's wait would have
// shown. Unlike that wait, a futex takes part in a job-control stop, so a
// stop that catches the child before its exec stops the launcher and the
// child together, and fg continues both. Nothing else touches the child's
// stack or arguments until the word is cleared.
//
// What may run in the child, until execve replaces it:
// - only raw system calls: no allocation, no locks, no sanitizer hooks.
//   errno is the starting thread's, which meanwhile reads nothing but the
//   futex word;
// - the child shares our memory but has its own copy of our signal
//   handlers; a handler run there would act on our memory. The launcher's
//   one handler (SIGCHLD's) is blocked in the thread the child is cloned
//   from, and the child resets it to its default, and gives back an
//   "ignore" the launcher could not keep, before it empties its mask.
//
// Where the kernel's struct sigaction is not known (kernel_sigaction.h)
// the child could not reset them: every start then goes through a pipe.
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "kernel_sigaction.h"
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

// The child makes a handful of raw system calls and nothing else.
const std::size_t kChildStackSize = std::size_t{16} * 1024;

bool backendSharesMemory() noexcept { return kernel::kSigactionKnown; }

bool backendLeavesSharedStartsInFlight() noexcept { return true; }

namespace {

constexpr int kSharedFlags = CLONE_VM | CLONE_CHILD_CLEARTID;

struct ChildArgs {
  const char* path;
  char* argv[2];
  char* const* environment;
  const int* resetSignals;
  std::size_t resetCount;
  const int* ignoreSignals;
  std::size_t ignoreCount;
  int nullDevice;
  int reportFd;        // -1, or a pipe carrying the error too while unverified
  volatile int ran;    // set by the child first: proof that memory is shared
  volatile int error;  // written by the child, read once its exec is over
  int inFlight;        // cleared by the kernel once the child has exec'd or exited
  pid_t pid;           // the child, for a start left in flight
};

__attribute__((no_sanitize("address", "undefined", "thread"))) int childMain(void* raw) {
  auto* args = static_cast<ChildArgs*>(raw);
  args->ran = 1;
  for (std::size_t i = 0; i < args->resetCount; ++i) {
    kernel::setDisposition(args->resetSignals[i], SIG_DFL);
  }
  for (std::size_t i = 0; i < args->ignoreCount; ++i) {
    kernel::setDisposition(args->ignoreSignals[i], SIG_IGN);
  }
  const std::uint64_t emptyMask = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &emptyMask, nullptr, kernel::kSigsetSize) == 0 &&
      ::syscall(SYS_dup3, args->nullDevice, 0, 0) == 0 &&
      ::syscall(SYS_dup3, args->nullDevice, 1, 0) == 1 &&
      ::syscall(SYS_dup3, args->nullDevice, 2, 0) == 2) {
    ::syscall(SYS_execve, args->path, static_cast<char* const*>(args->argv), args->environment);
  }
  const int error = errno != 0 ? errno : EINVAL;
  args->error = error;
  if (args->reportFd >= 0) {
    ::syscall(SYS_write, args->reportFd, &error, sizeof error);
  }
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// Waits until the kernel has cleared `word` (CLONE_CHILD_CLEARTID) for
// `child`, or, with a deadline, until then: whether it was cleared. The
// wait is a futex, which a job-control stop interrupts and restarts. A
// child that ended without the word cleared (older kernels leave it to a
// child that dumps core) is found by looking at it.
bool awaitExecOrExit(int& word, pid_t child, const timespec* deadline = nullptr) {
  timespec aWhile{0, 100L * 1000 * 1000};
  if (deadline != nullptr) {
    aWhile = *deadline;
  }
  while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) != 0) {
    if (::syscall(SYS_futex, &word, FUTEX_WAIT, 1, &aWhile, nullptr, 0) < 0 && errno == ETIMEDOUT) {
      if (deadline != nullptr) {
        return __atomic_load_n(&word, __ATOMIC_ACQUIRE) == 0;
      }
      siginfo_t seen{};
      if (::waitid(P_PID, static_cast<id_t>(child), &seen, WEXITED | WNOWAIT | WNOHANG) == 0 &&
          seen.si_pid == child) {
        return true;
      }
    }
  }
  return true;
}

// The rest of a start whose clone was made: its report read where there is
// a pipe (the first start, made before it is known that the child shares
// our memory, when the word may never be cleared here: the pipe's end
// comes at the child's exec or exit whichever memory it runs in), then its
// word waited for where it ran in our memory (cleared before its exec
// closes the pipe). Briefly, it may be left in flight: false then.
bool finishClone(ChildArgs& args, int reportRead, int& piped, bool briefly) {
  const timespec brief{0, kBriefWaitMs * 1000L * 1000};
  if (reportRead >= 0) {
    if (briefly && !readableWithin(reportRead, kBriefWaitMs)) {
      return false;
    }
    piped = readExecReport(reportRead);
    if (args.ran == 0) {
      return true;
    }
  }
  return awaitExecOrExit(args.inFlight, args.pid, briefly ? &brief : nullptr);
}

// One clone of `args` on `stack` (kChildStackSize bytes): the pid, or -1
// with `error` set. It is over once its exec is, or, `briefly`, maybe left
// in flight (`inFlight`), its report pipe's reading end left to read.
pid_t cloneSharing(ChildArgs& args, void* stack, const int* report, bool briefly, int& error,
                   bool& inFlight) {
  void* stackTop = static_cast<char*>(stack) + kChildStackSize;
  args.inFlight = 1;
  pid_t pid;
  {
    // The child gets a copy of our descriptor table, as a fork's does.
    const ForkGuard guard;
    pid = VELMOR_CLONE(childMain, stackTop, kSharedFlags | SIGCHLD, &args, nullptr, nullptr,
                       &args.inFlight);
    error = errno;
  }
  args.pid = pid;
  if (report != nullptr) {
    ::close(report[1]);
  }
  if (pid > 0) {
    inFlight = !finishClone(args, report != nullptr ? report[0] : -1, error, briefly);
  }
  return pid;
}

// The same on a stack in this frame, for a thread that could not make one:
// apart, so that no other start pays for the frame. Never left in flight.
__attribute__((noinline)) pid_t cloneSharingOnFrame(ChildArgs& args, const int* report,
                                                    int& error) {
  alignas(64) char stack[kChildStackSize];
  bool inFlight = false;
  return cloneSharing(args, stack, report, false, error, inFlight);
}

// A child that only shows whether it shares our memory. It sends no signal
// when it ends, so waits for our other children (which take only those
// that signal SIGCHLD) never see it, and this thread reaps it at once.
__attribute__((no_sanitize("address", "undefined", "thread"))) int probeMain(void* raw) {
  *static_cast<volatile int*>(raw) = 1;
  ::syscall(SYS_exit_group, 0);
  return 0;
}

SharingProbe probeOn(void* stack) {
  struct {
    volatile int ran = 0;
    int inFlight = 1;
  } probe;
  const pid_t pid =
      VELMOR_CLONE(probeMain, static_cast<char*>(stack) + kChildStackSize, kSharedFlags,
                   const_cast<int*>(&probe.ran), nullptr, nullptr, &probe.inFlight);
  const int error = errno;
  if (pid < 0) {
    if (error == EINVAL || error == ENOSYS || error == EPERM) {
      return {false, 0};  // refused outright
    }
    return {false, error};
  }
  // Reaping it is what shows it has ended, whether it shared our memory or
  // ran as a fork (which clears no word of ours).
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | static_cast<int>(__WCLONE)) <
             0 &&
         errno == EINTR) {
  }
  return {probe.ran != 0, 0};
}

__attribute__((noinline)) SharingProbe probeOnFrame() {
  alignas(64) char stack[kChildStackSize];
  return probeOn(stack);
}

}  // namespace

SharingProbe probeSharingMemory(void* stack) noexcept {
  return stack != nullptr ? probeOn(stack) : probeOnFrame();
}

SharedStart startSharingMemory(const ChildSetup& setup, void* stack, const char* path,
                               const int* report, bool briefly) noexcept {
  const SignalPlan& signals = setup.signals();
  ChildArgs onFrame;
  // A start that may be left in flight keeps what the child reads at the
  // bottom of its stack's room, which outlives this call; the child's own
  // frames, a few hundred bytes, stay far above it.
  ChildArgs& args = briefly && stack != nullptr ? *::new (stack) ChildArgs : onFrame;
  args = ChildArgs{path,
                   {const_cast<char*>(path), nullptr},
                   setup.environment(),
                   signals.resetInChild,
                   signals.resetCount,
                   signals.ignoreInChild,
                   signals.ignoreCount,
                   setup.nullDevice(),
                   report != nullptr ? report[1] : -1,
                   0,
                   0,
                   1,
                   -1};
  int error = 0;
  bool inFlight = false;
  const pid_t pid = stack != nullptr ? cloneSharing(args, stack, report,
                                                    briefly && &args != &onFrame, error, inFlight)
                                     : cloneSharingOnFrame(args, report, error);
  if (pid < 0) {
    return {-1, error, false, 0, false};
  }
  if (inFlight) {
    return {pid, 0, false, 0, true};
  }
  const bool ran = args.ran != 0;
  return {pid, 0, ran, ran ? args.error : error, false};
}

SharedStart finishSharingMemory(void* stack, int report) noexcept {
  ChildArgs& args = *static_cast<ChildArgs*>(stack);
  int piped = 0;
  finishClone(args, report, piped, false);
  const bool ran = args.ran != 0;
  return {args.pid, 0, ran, ran ? args.error : piped, false};
}

}  // namespace velmor
