#pragma once

#include <signal.h>

#include <cstddef>

// The few process services whose best form differs between systems. Each
// uses the best call the system offers, as CMake found it (VELMOR_HAVE_*),
// and plain POSIX otherwise: platform_descriptors.cpp, platform_process.cpp,
// platform_texts.cpp. Both start backends share them.
namespace velmor::platform {

/// Marks every descriptor from `first` up close-on-exec, however far above
/// the soft or hard descriptor limit one lies.
void markCloseOnExecFrom(int first) noexcept;

/// Processors this process may run on; at least 1.
std::size_t usableCores() noexcept;

/// Copies the system's description of `error` into `buffer` (NUL-terminated)
/// and returns true, or returns false when the system has none.
bool describeError(int error, char* buffer, std::size_t size) noexcept;

/// The same for the name of signal `signal`.
bool describeSignal(int signal, char* buffer, std::size_t size) noexcept;

/// Finds out whether this system makes pipes close-on-exec in one step or
/// refuses that (ENOSYS, EPERM); to be called while the process has one
/// thread, before any pipe is opened or child started.
void probePipes() noexcept;

/// Opens a pipe whose two ends are close-on-exec, in one step where the
/// system allows it and in two otherwise: the caller keeps every fork off
/// meanwhile (see ForkGuard in spawner.h), so that no child started by
/// another thread inherits the ends.
int openCloseOnExecPipe(int fds[2]) noexcept;

/// The calling thread as the process table knows it; 0 where threads do not
/// count as processes.
long currentThreadTask() noexcept;

/// Waits until `task` (of currentThreadTask), a thread of this process that
/// has been joined, no longer counts against a process limit: a joined
/// thread may still be leaving the process table.
void awaitThreadTaskGone(long task) noexcept;

/// How takeSignal takes: waiting for one to come; or only one already
/// pending, where no other thread takes signals meanwhile, or where another
/// may (then it may return SIGCHLD, though not in `set`, which the caller
/// owes the thread that waits for children).
enum class Take { Wait, Pending, PendingBesideAnother };

/// Takes one signal of `set` (all blocked in every thread) off the pending
/// ones: the signal, or 0 when none is pending, or the wait was
/// interrupted. `generatedByKernel` tells whether the kernel sent it (a
/// terminal's driver) rather than a process; false where the system cannot
/// tell (no sigwaitinfo).
int takeSignal(const sigset_t& set, Take how, bool& generatedByKernel) noexcept;

/// Where the system has one, a descriptor that is readable while a signal
/// of `set` is pending for the calling thread or the process, and takes
/// none (Linux's signalfd); -1 where it has none or none can be had.
int openSignalWatch(const sigset_t& set) noexcept;

/// Blocks until `watch` (of openSignalWatch) shows a signal pending, or
/// `writable` (unless -1) may be written to: false if the system will not
/// wait on them.
bool awaitSignalPending(int watch, int writable) noexcept;

/// Blocks until `fd` may be written to, at most `ms` milliseconds.
void awaitWritable(int fd, int ms) noexcept;

struct TakenSignal {
  int signal;
  bool generatedByKernel;
};

/// Takes up to `room` of the signals `watch` shows pending, in one call:
/// how many it took.
std::size_t takeWatched(int watch, TakenSignal* taken, std::size_t room) noexcept;

/// Writes to `out` the signals the C library keeps for itself (glibc's 32
/// and 33, which its sigaction() will not name) that are ignored now, read
/// through the kernel's own call: the library takes them over with its first
/// thread, and children must get them back ignored. How many it wrote, at
/// most `room`; none where the library keeps no signal or the kernel's call
/// is not known.
std::size_t librarySignalsIgnored(int* out, std::size_t room) noexcept;

/// Sets `signal` to SIG_DFL or SIG_IGN with an empty mask, also one the C
/// library keeps for itself: for a child between fork or vfork and exec.
void setDispositionInChild(int signal, void (*handler)(int)) noexcept;

/// Keeps the allocator from reserving address space per thread: under an
/// address-space limit, per-thread heaps would use up what runs need.
void limitAllocatorArenas() noexcept;

}  // namespace velmor::platform
