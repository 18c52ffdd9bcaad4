#pragma once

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
// Backends, chosen by CMake (VELMOR_SPAWNER), each deciding how it starts
// before the launcher makes its first thread (settleStartMode):
// - linux (spawner_linux.cpp): a vfork-style clone that shares our memory
//   until the child execs. Where the system cannot honour that (an emulator
//   that runs CLONE_VFORK as a fork, a sandbox refusing CLONE_VM), the
//   first start finds out, and every start goes through a pipe.
// - portable (spawner_portable.cpp): posix_spawn where the system itself
//   returns the exec error, checked once at setup; a pipe otherwise.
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

  /// The backend's own state, made once at setup.
  struct Backend;
  Backend* backend() const { return backend_; }

 private:
  int nullDevice_ = -1;
  int openError_ = 0;
  std::vector<char*> environment_;
  SignalPlan signals_;
  Backend* backend_ = nullptr;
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
    /// With no child: one may have been made and reaped by the system
    /// (posix_spawn does after a failed exec), so its pid may be another's.
    bool maybeReapedChild = false;
  };

  /// Starts `path`. Returns only once the child has either begun to run the
  /// program or given up.
  Result start(const char* path) noexcept;

  /// After a start that failed with `error`: whether the next start can be
  /// made another way, which needs no descriptor, no memory of its own and
  /// no call the failed one may have been refused, as it then is. The
  /// failed start may have made a child the system reaped itself, so the
  /// next one must be a start of its own to the supervisor. True once per
  /// such failure.
  bool startNextAnotherWay(int error) noexcept;

 private:
  void ensureChildStack() noexcept;

  const ChildSetup& setup_;
  // Memory of the backend's own for this thread's starts, made on first use
  // (the linux backend's child stack).
  void* scratch_ = nullptr;
  // The next start is to need no descriptor or memory; the last one was
  // made by the system's own spawn call, which may need both (the portable
  // backend).
  [[maybe_unused]] bool nextWithoutDescriptor_ = false;
  [[maybe_unused]] bool lastBySystemSpawn_ = false;
};

// Shared by the backends.

/// Decides, where the first start has not, how the backend starts
/// programs; on the main thread before it makes any other thread, so that
/// no start ever sees the decision change.
void settleStartMode(const ChildSetup& setup) noexcept;

/// Starts `path` through fork() with a close-on-exec pipe that carries the
/// errno of a failed exec back. It needs no memory shared with the child,
/// so it is correct wherever fork() is.
Spawner::Result startThroughPipe(const ChildSetup& setup, const char* path) noexcept;

/// Starts `path` through vfork, with no descriptor of its own: the child
/// leaves the errno of a failed exec in our memory. Only where the system
/// has vfork (VELMOR_HAVE_VFORK); elsewhere it fails with EMFILE.
Spawner::Result startWithoutDescriptor(const ChildSetup& setup, const char* path) noexcept;

/// The errno a child wrote to a report pipe before giving up, or 0 when its
/// exec closed the pipe unwritten.
int readExecReport(int fd) noexcept;

/// The backend's state for `setup`; defined by each backend.
ChildSetup::Backend* makeBackend(const ChildSetup& setup) noexcept;
void destroyBackend(ChildSetup::Backend* backend) noexcept;

}  // namespace velmor
