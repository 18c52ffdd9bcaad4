#pragma once

#include <cstddef>

// The few process services whose best form differs between systems. Each has
// a Linux implementation (platform_linux.cpp) and a POSIX one
// (platform_posix.cpp) that macOS and the BSDs build; CMake picks one with
// the start backend.
namespace velmor::platform {

/// Marks every descriptor from `first` up close-on-exec.
void markCloseOnExecFrom(int first) noexcept;

/// Processors this process may run on; at least 1.
std::size_t usableCores() noexcept;

/// Copies the system's description of `error` into `buffer` (NUL-terminated)
/// and returns true, or returns false when the system has none.
bool describeError(int error, char* buffer, std::size_t size) noexcept;

/// The same for the name of signal `signal`.
bool describeSignal(int signal, char* buffer, std::size_t size) noexcept;

/// Opens a pipe whose two ends are close-on-exec from the first instant, so
/// that no child started meanwhile by another thread inherits them.
int openCloseOnExecPipe(int fds[2]) noexcept;

/// Held across fork() by anyone who starts a child while another thread may
/// be opening a pipe through openCloseOnExecPipe; a no-op where pipes are
/// created close-on-exec atomically.
class ForkGuard {
 public:
  ForkGuard() noexcept;
  ~ForkGuard();
  ForkGuard(const ForkGuard&) = delete;
  ForkGuard& operator=(const ForkGuard&) = delete;
};

/// The calling thread as the process table knows it; 0 where threads do not
/// count as processes.
long currentThreadTask() noexcept;

/// Waits until `task` (of currentThreadTask), a thread of this process that
/// has been joined, no longer counts against a process limit: a joined
/// thread may still be leaving the process table.
void awaitThreadTaskGone(long task) noexcept;

/// Keeps the allocator from reserving address space per thread: under an
/// address-space limit, per-thread heaps would use up what runs need.
void limitAllocatorArenas() noexcept;

}  // namespace velmor::platform
