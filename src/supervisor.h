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

namespace velmor {

class Reports;
class Signals;

/// Tracks every started child and reaps them all from one thread, the
/// reaper, so that no thread is held per running program. The reaper is the
/// reaper thread, or the main thread where none could be made.
///
/// Invariants, each kept on one path, under the mutex:
/// - A child is reaped only by the reaper, and only once its starter has
///   finished with it (signals included): an ended child that no run
///   records is left a zombie while a start that was in flight when it was
///   first seen has not ended. A start records its child only as it ends,
///   so an unrecorded zombie is then certainly a stranger's (a child
///   inherited across exec, an orphan reparented to process 1) and is
///   reaped and dropped; starts begun after it was seen never hold it up.
///   One thing can change what a pid names meanwhile: a start that names
///   no child may have had one reaped by the system (posix_spawn does after
///   a failed exec), so after such a start the zombie is looked at anew.
/// - Only an exit or a death by a signal ends a run: a child shown stopped
///   is still running, however the system reports it. Where the kernel's
///   first ended child cannot be settled (shown stopped, or held for a
///   start in flight at two looks running), the recorded runs are looked at
///   one by one, so that none of them waits behind it.
/// - What is reported is what the reaping call itself returned, for the
///   pid of a run taken off the table before that call: the zombie holds
///   the pid until then, so no other run can have it.
/// - Every run has a record from the beginning of its start until it is
///   reaped, from a table sized once up front: a run that could not be
///   recorded is never started, so no run goes untracked for want of
///   memory.
class Supervisor {
 public:
  /// One start in flight, owned by the starting thread and reused for its
  /// next start.
  class Start {
   private:
    friend class Supervisor;
    std::uint64_t sequence_ = 0;
    std::uint64_t reapedBefore_ = 0;  // children reaped when it began
    Start* newer_ = nullptr;
    Start* older_ = nullptr;
  };

  /// What a refused start waits for before it is made again.
  enum class Want {
    Process,  ///< refused a process (EAGAIN): one of ours reaped
    Record,   ///< no record left: one given back
  };

  /// Reserves room for `capacity` runs recorded at once; if that much memory
  /// cannot be had, for as many as it can. Ended runs' lines go to
  /// `reports`; the reaper thread is woken through `signals`.
  Supervisor(std::size_t capacity, Reports& reports, Signals& signals) noexcept;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  /// Takes a record for a start about to be attempted with `start`, which
  /// is in flight from now on. False when no record is left (the start is
  /// then not in flight).
  [[nodiscard]] bool beginStart(Start& start) noexcept;

  /// Ends `start`: records its child `pid`, or gives its record back when
  /// `pid` is -1 (no child). A child whose exec failed has exited 127: it
  /// is reaped silently, never mistaken for a program exiting 127.
  /// `maybeReapedChild` says that a start that names no child may have
  /// made one the system has reaped. `name` must outlive the supervisor.
  void finishStart(Start& start, pid_t pid, std::string_view name, bool execFailed,
                   bool maybeReapedChild = false) noexcept;

  /// After `start` was refused for `want`: has the reaper reap what has
  /// ended, and returns whether the start is worth making again.
  [[nodiscard]] bool awaitReaping(const Start& start, Want want) noexcept;

  /// A reaper thread runs from now on (true), or has been joined.
  void reaperThread(bool running) noexcept;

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
    Reaped,     ///< reaped: look for the next
    LookAgain,  ///< what the pid names may have changed
    Held,       ///< cannot be settled now
    HeldAgain,  ///< nor at the last look
  };
  /// Settles the ended child `pid`, seen by a look begun when `childless`
  /// starts had ended naming no child that might have been reaped.
  Settled settle(pid_t pid, std::uint64_t childless) noexcept;
  /// Looks at every recorded run on its own and reaps those that ended,
  /// drops those the kernel no longer has (reaped behind our back).
  void reapRecordedOneByOne() noexcept;
  /// Reaps `run`, whose record was taken off the table, and posts its line;
  /// false when it turns out to run on (and is recorded again).
  bool reap(const Run& run) noexcept;
  void wakeReaper() noexcept;

  Reports& reports_;
  Signals& signals_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  RunTable runs_;
  std::size_t reserved_ = 0;  // records held by starts in flight and recorded runs
  std::size_t recorded_ = 0;  // recorded runs not yet reaped
  Start* oldest_ = nullptr;   // starts in flight, oldest first
  Start* newest_ = nullptr;
  std::uint64_t begun_ = 0;
  std::uint64_t reaped_ = 0;
  bool closed_ = false;
  bool reaperThread_ = false;
  bool wakeWhenStartEnds_ = false;  // the reaper holds a zombie for a start in flight
  std::uint64_t passesBegun_ = 0;
  std::uint64_t passesEnded_ = 0;
  // Starts that ended naming no child that might have been reaped;
  // atomic so that the reaper can read it before each look without the
  // lock.
  std::atomic<std::uint64_t> childless_{0};
  // The unrecorded zombie the reaper holds back, and what it had seen when
  // it first saw it.
  struct Sighting {
    pid_t pid = 0;
    std::uint64_t begunBefore = 0;
    std::uint64_t childless = 0;
    bool held = false;  // held back at a look before
  } sighting_;
  std::atomic<std::uint64_t> heldBack_{0};
};

}  // namespace velmor
