#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "outcome.h"

namespace velmor {

/// Tracks every started child and reaps them all from one waiting thread,
/// so no thread is held per running program.
///
/// A child may end before the thread that started it has recorded its pid.
/// Children are therefore matched while still zombies (WNOWAIT), so their
/// pids cannot be reused meanwhile, and each start in flight is a `Start`
/// whose child pid the kernel fills in before the child first runs
/// (CLONE_PARENT_SETTID): an unrecorded zombie is either waited for until its
/// start is recorded, or known at once to be a child we never started.
class Supervisor {
 public:
  struct Finished {
    std::string name;
    RunOutcome outcome;
  };

  /// One start in flight, owned by the starting thread and reused for its
  /// next start.
  class Start {
   public:
    /// Where the kernel stores the child's pid (CLONE_PARENT_SETTID).
    pid_t* childPidSlot() { return &childPid_; }

   private:
    friend class Supervisor;
    pid_t childPid_ = 0;  // under the mutex, but for the kernel's own write
    Start* next_ = nullptr;
    Start* prev_ = nullptr;
  };

  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  /// Announces a start about to be attempted with `start`.
  void beginStart(Start& start);

  /// Records the child created by `start` (pid -1 when none was). A child
  /// whose exec failed has exited 127: it is reaped silently, never mistaken
  /// for a program exiting 127.
  void finishStart(Start& start, pid_t pid, std::string name, bool execFailed);

  /// No more starts will be made; waitNext may then run dry.
  void closeLaunch();

  /// Blocks until a recorded program ends and returns it, or returns nothing
  /// once the launch is closed and every recorded program has been reaped.
  /// Meant for a single waiting thread.
  std::optional<Finished> waitNext();

  /// Programs recorded and not yet reaped.
  std::size_t running() const;

 private:
  struct Tracked {
    std::string name;
    bool execFailed = false;
  };

  bool mayHaveChildren() const { return inFlight_ != nullptr || !runs_.empty(); }
  /// Whether `pid` is the child of a start not yet recorded.
  bool isInFlight(pid_t pid) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<pid_t, Tracked> runs_;
  Start* inFlight_ = nullptr;
  std::size_t generation_ = 0;
  bool closed_ = false;
};

}  // namespace velmor
