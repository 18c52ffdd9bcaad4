#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "signals.h"

// Starting one program: the seam between the launcher and the system.
//
// Every child is started in the same state whatever the backend: argv is
// {path}, the environment is the launcher's with each name kept at its
// first occurrence, descriptors 0 to 2 are the null device and no other
// descriptor is open, the signal mask is empty and the dispositions are
// those the launcher was started with (see SignalPlan). A failed start is
// reported with the errno of the step that failed, never as an exit status.
//
// The launcher holds one descriptor for the children's standard streams,
// the null device opened for reading and writing, which each child takes
// as 0, 1 and 2: with one descriptor beyond 0 to 2, every start is made.
//
// A start learns its child's pid only as it returns; until the start has
// been recorded, its child is left to it (see Supervisor).
//
// A child that shares our memory is the fast start; which way a system
// allows is settled by the first start (see child_setup.cpp):
// - shared: the backend's child runs in our memory until it execs and
//   leaves there how its exec went. The linux backend (spawner_linux.cpp)
//   clones it onto a stack of its own and waits for its exec in a futex,
//   which a job-control stop reaches; the portable one (spawner_portable.cpp)
//   vforks it.
// - pipe: where the system will not share memory with a child (an emulator
//   that runs such a clone as a fork, a sandbox refusing CLONE_VM, a build
//   made to fork), the child is forked and reports a failed exec through a
//   close-on-exec pipe.
//
// Job control reaches every start: a child never stops before its exec
// while its starter waits where a stop cannot reach it. The futex and the
// pipe's read take part in a stop; a vfork child catches the stop signals
// until its exec, which sets them back to their default.
namespace velmor {

/// Puts the process in the state that starting children relies on:
/// descriptors 0 to 2 open, every inherited descriptor above them
/// close-on-exec so that no child receives one, and an allocator that does
/// not reserve address space per thread.
void prepareProcess() noexcept;

/// What every child is started with, prepared once per launch and shared by
/// all spawning threads.
class ChildSetup {
 public:
  ChildSetup(char* const* environment, const SignalPlan& signals) noexcept;
  ~ChildSetup();
  ChildSetup(const ChildSetup&) = delete;
  ChildSetup& operator=(const ChildSetup&) = delete;

  /// Non-zero when the setup failed (no null device, no memory): every
  /// start then fails with this errno.
  int openError() const { return openError_; }
  /// The null device, for a child's standard streams.
  int nullDevice() const { return nullDevice_; }
  char* const* environment() const { return environment_.data(); }
  const SignalPlan& signals() const { return signals_; }

 private:
  int nullDevice_ = -1;
  int openError_ = 0;
  std::vector<char*> environment_;
  SignalPlan signals_;
};

/// Starts programs for one thread.
class Spawner {
 public:
  explicit Spawner(const ChildSetup& setup) noexcept : setup_(setup) {}
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  struct Result {
    /// The child created, or -1 when none was. A child exists even when its
    /// exec failed; it has already exited and must still be reaped.
    pid_t pid = -1;
    /// errno of the failed start, 0 when the program is running.
    int error = 0;
    /// The child's exec is not over yet (Wait::Briefly): finish() tells how
    /// it went.
    bool inFlight = false;

    [[nodiscard]] bool running() const { return pid > 0 && error == 0 && !inFlight; }
  };

  enum class Wait {
    ForExec,  ///< until the child has begun to run the program or given up
    /// A moment at most where the start can be left in flight (the linux
    /// backend's clone, whose exec is waited for in a futex, and a start
    /// through a pipe); as ForExec where it cannot (vfork).
    Briefly,
  };

  /// Starts `path`.
  Result start(const char* path, Wait wait = Wait::ForExec) noexcept;

  /// For a start left in flight: waits until its child has begun to run the
  /// program or given up, and returns how it went.
  Result finish(const Result& inFlight) noexcept;

  /// Memory of the backend's own for this thread's starts, made on first
  /// use (the linux backend's child stack); null where none could be had.
  void* scratch() noexcept;

 private:
  const ChildSetup& setup_;
  void* scratch_ = nullptr;
  // The start left in flight: its report pipe's reading end (-1 for none),
  // and whether it settles how starts are made.
  int inFlightReport_ = -1;
  bool inFlightVerifies_ = false;
};

// Shared by the backends (child_setup.cpp).

/// The child's side of a start by fork or vfork, from there to exec: only
/// async-signal-safe calls. `sharesMemory` says that its parent waits where
/// a job-control stop cannot reach it (vfork), so that it catches the stop
/// signals until its exec. `ownReport` is its report pipe (-1 when none):
/// every other start's report pipe it inherited is closed first, so that
/// no other start waits for this child's exec. Returns the errno of the
/// step that failed.
int execInChild(const ChildSetup& setup, const char* path, char* const* argv, bool sharesMemory,
                int ownReport) noexcept;

/// Whether a start made now with Spawner::Wait::Briefly may be left in
/// flight: everywhere but where vfork suspends the starter.
bool canLeaveStartsInFlight() noexcept;

/// Settles how starts are made, where no start has yet, with a child that
/// only shows it (probeSharingMemory): for the main thread while the first
/// start is under way, so that starting threads made later never need a
/// pipe to find out, and a first start whose exec is slow holds up no
/// other.
void settleStartMode() noexcept;

/// Held across every fork, vfork or clone that makes a child: report pipes
/// are made, and listed for children to close, while none is held, so that
/// a child holds only pipes it knows of.
class ForkGuard {
 public:
  ForkGuard() noexcept;
  ~ForkGuard();
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;
};

/// Blocks every signal in the calling thread while it lives, so that a
/// child made meanwhile by vfork, which shares the thread's mask, starts
/// with every signal blocked until it has caught the stop signals.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t before_{};
};

/// Starts `path` through vfork, with no descriptor of its own: the child
/// leaves the errno of a failed exec in our memory. Only where the system
/// has vfork (VELMOR_HAVE_VFORK); elsewhere it fails with EMFILE.
Spawner::Result startWithoutDescriptor(const ChildSetup& setup, const char* path) noexcept;

// Each backend's own (spawner_linux.cpp, spawner_portable.cpp).

/// How a start in a child that shares our memory went.
struct SharedStart {
  pid_t pid = -1;         ///< -1 when no child was made
  int startError = 0;     ///< errno of the call that made no child
  bool ran = false;       ///< the child ran in our memory: `error` is its report
  int error = 0;          ///< errno of the child's failed exec, 0 when it runs
  bool inFlight = false;  ///< its exec is not over yet
};

/// Whether this build may start children that share our memory.
bool backendSharesMemory() noexcept;

/// Whether the backend's child that shares our memory can be left in
/// flight (the linux backend's clone, waited for in a futex; not vfork).
bool backendLeavesSharedStartsInFlight() noexcept;

/// Starts `path` in a child that shares our memory, on `stack` where the
/// backend needs one (kChildStackSize bytes, or null: the backend finds
/// room of its own). Returns once the child has exec'd or exited, or, with
/// `briefly` and a stack (whose room also keeps what the child reads), after
/// a moment at most: `inFlight` then says that finishSharingMemory tells the
/// rest. `report` is null, or the first start's pipe {read end, write end}:
/// the child writes its report there too, and the start reads the pipe to
/// its end, so that it is over whether or not the child ran in our memory
/// (`error` is then the pipe's report where it did not); left in flight,
/// the start has closed the writing end and left the reading end to read.
SharedStart startSharingMemory(const ChildSetup& setup, void* stack, const char* path,
                               const int* report, bool briefly) noexcept;

/// For a start left in flight by startSharingMemory on `stack`, whose
/// report pipe's reading end is `report` (-1 for none): waits until it is
/// over and tells how it went.
SharedStart finishSharingMemory(void* stack, int report) noexcept;

/// How long a start made with Wait::Briefly waits for its child's exec.
inline constexpr int kBriefWaitMs = 2;

/// For the backends: reads a report pipe to its end: the errno a child
/// wrote before giving up, or 0 when its exec closed the pipe unwritten.
int readExecReport(int fd) noexcept;

/// For the backends: whether `fd` is readable (its end, or data) within
/// `ms` milliseconds; true on an error, which is left to the read.
bool readableWithin(int fd, int ms) noexcept;

struct SharingProbe {
  bool shared = false;  ///< a child shares our memory
  int error = 0;        ///< errno when no child could be made for want of resources
};

/// Makes a child that only shows whether it shares our memory, without a
/// descriptor, on `stack` as startSharingMemory does. Not shared also where
/// the system refuses such a child outright.
SharingProbe probeSharingMemory(void* stack) noexcept;

/// The room the backend's child needs for a stack of its own; 0 where it
/// runs on its parent's.
extern const std::size_t kChildStackSize;

}  // namespace velmor
