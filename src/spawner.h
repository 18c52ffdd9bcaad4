#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace velmor {

/// Puts the process in the state that starting children relies on: SIGCHLD
/// at its default (an inherited "ignore" would make the kernel discard exit
/// statuses), descriptors 0 to 2 open, and every inherited descriptor above
/// them close-on-exec so that no child receives one.
void prepareProcess() noexcept;

/// The launcher's environment with each name kept at its first occurrence,
/// as a null-terminated array pointing into `environment`.
std::vector<char*> uniqueEnvironment(char* const* environment);

/// What every child is started with. Opened once and shared by all spawning
/// threads; a failure to open the null device fails every start with its
/// error number.
class ChildSetup {
 public:
  ChildSetup(char* const* environment);
  ~ChildSetup();
  ChildSetup(const ChildSetup&) = delete;
  ChildSetup& operator=(const ChildSetup&) = delete;

  int nullInput() const { return nullInput_; }
  int nullOutput() const { return nullOutput_; }
  int openError() const { return openError_; }
  char* const* environment() const { return environment_.data(); }

 private:
  int nullInput_ = -1;
  int nullOutput_ = -1;
  int openError_ = 0;
  std::vector<char*> environment_;
};

/// Starts programs for one thread. Uses a vfork-style clone on a stack
/// allocated once, which avoids both copying the address space and glibc
/// posix_spawn's per-call stack mapping (whose unmapping serialises
/// spawning threads on TLB shootdowns).
class Spawner {
 public:
  explicit Spawner(const ChildSetup& setup) : setup_(setup) {}
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  struct Result {
    /// The child created, or -1 when none was. A child exists even when its
    /// exec failed; it has already exited and must still be reaped.
    pid_t pid = -1;
    /// errno of the failed start, 0 when the program is running.
    int error = 0;
  };

  /// Starts `path` with argv {path}, the shared environment and the null
  /// device on descriptors 0 to 2. Returns only once the child has either
  /// begun to run the program or given up. The kernel stores the child's
  /// pid in `childPid` before the child first runs.
  Result start(const char* path, pid_t* childPid);

 private:
  const ChildSetup& setup_;
  void* stack_ = nullptr;
  std::size_t stackSize_ = 0;
};

}  // namespace velmor
