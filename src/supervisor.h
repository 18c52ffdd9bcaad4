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
/// Children are waited for with WNOWAIT first: a child may end before the
/// thread that started it has recorded its pid, and leaving it a zombie until
/// then keeps its pid from being reused by another start in the meantime.
class Supervisor {
 public:
  struct Finished {
    std::string name;
    RunOutcome outcome;
  };

  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  /// Announces a start about to be attempted: until the matching
  /// finishStart, any child that ends unrecorded may be this one.
  void beginStart();

  /// Records the child created by the start (pid -1 when none was). A
  /// child whose exec failed has already exited with status 127; it is
  /// reaped silently, never mistaken for a program exiting 127.
  void finishStart(pid_t pid, std::string name, bool execFailed);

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

  bool mayStillGetChildren() const { return starting_ > 0 || !closed_ || !runs_.empty(); }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<pid_t, Tracked> runs_;
  std::size_t starting_ = 0;
  std::size_t generation_ = 0;
  bool closed_ = false;
};

}  // namespace velmor
