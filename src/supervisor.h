#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "run_table.h"
#include "spawner.h"

namespace velmor {

class Reports;
class Signals;

/// Tracks every started child and reaps them all from one thread, the
/// reaper (see reaper.h), so that no thread is held per running program.
///
/// Invariants, each kept on one path, under the mutex:
/// - A child is reaped only by the reaper, and only once its starter has
///   finished with it (signals included): an ended child that no run
///   records is left a zombie while a start that was in flight when it was
///   first seen has not ended. A start records its child only as it ends,
///   so an unrecorded zombie is then certainly a stranger's (a child
///   inherited across exec, an orphan reparented to process 1) and is
///   reaped and dropped; starts begun after it was seen never hold it up.
/// - Only an exit or a death by a signal ends a run: a child shown stopped
///   is still running, however the system reports it. Where the kernel's
///   first ended child cannot be settled now (shown stopped, or held for a
///   start in flight), the recorded runs are looked at one by one in the
///   same look, so that none of them waits behind it.
/// - What is reported is what the reaping call itself returned, for the
///   pid of a run taken off the table before that call: the zombie holds
///   the pid until then, so no other run can have it.
/// - Every run holds a record from the beginning of its start until it
///   ends quietly or its line has been written, from room made once up
///   front: as many records as the run table and the line queue both have
///   room for. A run that could not be recorded is never started, and the
///   reaper never waits for room to post a line, so no run goes untracked
///   for want of memory and no reaping waits for the console.
class Supervisor {
 public:
  /// One start in flight, owned by the starting thread and reused for its
  /// next start.
  class Start {
   private:
    friend class Supervisor;
    std::uint64_t sequence_ = 0;
    Start* newer_ = nullptr;
    Start* older_ = nullptr;
  };

  /// Reserves room for `capacity` runs recorded at once; if that much memory
  /// cannot be had, for as many as it can. Lines go to `reports`, which
  /// gives each record back once its line is written; the reaper is woken
  /// through `signals`.
  Supervisor(std::size_t capacity, Reports& reports, Signals& signals) noexcept;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  /// Takes a record for a start about to be attempted with `start`, which
  /// is in flight from now on. False when no record is left (the start is
  /// then not in flight).
  [[nodiscard]] bool beginStart(Start& start) noexcept;

  /// Ends `start` with what it made: records its child, whose end the
  /// reaper reports (a child whose exec failed has exited 127, and is
  /// reported as the failure to start, never as a program exiting 127), or
  /// posts the failure to start of a start that made no child. `name` must
  /// outlive the supervisor.
  void finishStart(Start& start, const Spawner::Result& result, std::string_view name) noexcept;

  /// Ends `start`, which made no child and has no line: its record is
  /// given back.
  void giveBack(Start& start) noexcept;

  /// A line posted for a run has been written: its record is free.
  void lineWritten() noexcept;

  /// What a refused start may have lacked, freed so far: a start refused
  /// is worth making again once what it lacked has been freed since.
  struct Freed {
    std::uint64_t processes = 0;  ///< children reaped, ours or strangers
    std::uint64_t records = 0;    ///< records given back
  };
  [[nodiscard]] Freed freed() const noexcept;

  /// Blocks until no start but the caller's is in flight: whether any was.
  bool awaitStartsInFlight() noexcept;

  /// How many records there are.
  [[nodiscard]] std::size_t records() const noexcept { return budget_; }

  /// No more starts will be made.
  void closeLaunch() noexcept;

  /// For the reaper: reaps, without blocking, every child that has ended
  /// and may be reaped now, and posts the lines of recorded runs among
  /// them. False once the launch is closed and every recorded run has been
  /// reaped, whatever other children the process has.
  bool reapEnded() noexcept;

  /// How often an ended child nobody had recorded was left a zombie for a
  /// start in flight: what tests watch for before they check that it was
  /// not reaped too soon.
  [[nodiscard]] std::uint64_t zombiesHeldBack() const noexcept {
    return heldBack_.load(std::memory_order_acquire);
  }

 private:
  enum class Settled {
    Reaped,  ///< reaped: look for the next
    Held,    ///< cannot be settled now
  };
  /// Settles the ended child `pid`.
  Settled settle(pid_t pid) noexcept;
  /// Looks at every recorded run on its own and reaps those that ended,
  /// drops those the kernel no longer has (reaped behind our back).
  void reapRecordedOneByOne() noexcept;
  /// Reaps `run`, whose record was taken off the table, and posts its line;
  /// false when it turns out to run on (and is recorded again).
  bool reap(const Run& run) noexcept;
  /// Under the lock: `start` is no longer in flight.
  void endStart(Start& start) noexcept;
  /// Under the lock: a record is free.
  void release() noexcept;

  Reports& reports_;
  Signals& signals_;

  mutable std::mutex mutex_;
  RunTable runs_;
  std::size_t budget_ = 0;    // records: what the table and the queue both hold
  std::size_t reserved_ = 0;  // records held by starts in flight, recorded runs and lines
  std::size_t recorded_ = 0;  // recorded runs not yet reaped
  Start* oldest_ = nullptr;   // starts in flight, oldest first
  Start* newest_ = nullptr;
  std::uint64_t begun_ = 0;
  Freed freed_;
  std::condition_variable startEnded_;
  bool closed_ = false;
  bool wakeWhenStartEnds_ = false;  // the reaper holds a zombie for a start in flight
  // The unrecorded zombie the reaper holds back, and what it had seen when
  // it first saw it.
  struct Sighting {
    pid_t pid = 0;
    std::uint64_t begunBefore = 0;
  } sighting_;
  std::atomic<std::uint64_t> heldBack_{0};
};

}  // namespace velmor
