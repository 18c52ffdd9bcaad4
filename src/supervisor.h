#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "outcome.h"

namespace velmor {

/// Tracks every started child and reaps them all from one waiting thread,
/// so no thread is held per running program.
///
/// No outcome is ever reported under another run's name, because a pid is
/// reaped only while it is known whose child it names, and what is reported
/// is what the reaping call itself returned. Ended children are found with
/// WNOWAIT; only their pids are used, since by the time the reaper acts on
/// one the child seen may have been reaped by someone else and its pid
/// handed to a new child. A pid is known when:
/// - it is recorded, or stored by the kernel in the pid slot of a start in
///   flight (a backend that publishes pids early): that child is ours, only
///   this thread ever reaps it, so the pid names it and nothing else until
///   then. Its end is taken with WNOHANG; if it has not ended, the zombie
///   seen was another's, and the run waits for a later round;
/// - it is unrecorded, every start that was in flight when it was seen and
///   learns its pid late has ended without recording it, and no such start
///   ended without naming a child since the reaper looked. Only such a start
///   has a child of ours reaped by another (posix_spawn reaps the child of
///   a failed exec itself), so the zombie seen is still there: a stranger (a
///   child inherited across exec, an orphan reparented to us as process 1),
///   reaped and dropped.
/// Anything else is looked at again from the start: a sighting lasts one
/// round. Starts begun after a sighting are never waited for, so a stream
/// of new starts cannot stall the reaper.
///
/// A child may end before the thread that started it has recorded its pid.
/// One whose pid the kernel stored early is claimed at once: the reaper
/// reaps it and leaves its outcome in that `Start`, and finishStart hands
/// it to the starting thread instead of recording the run, so the reaper
/// never waits for a starter.
///
/// Records are reserved before a program is started, from a table sized
/// once up front: a run that could not be recorded is never started, so no
/// run goes untracked for want of memory.
///
/// Our own zombies must not use up the process table: a start refused for
/// want of a process (EAGAIN) while some of them wait to be reaped waits
/// for the reaper to reap one and is made again (awaitReaping). When
/// nothing is recorded the reaper is not in the kernel; a waiting starter
/// then has it sweep, without blocking, whatever has ended. Where no thread
/// reaps at all, the one starting thread sweeps them itself (reapEnded).
///
/// Invariants, all under the mutex but for the atomics read by the reaper:
/// - a claimed `Start` is never matched again, though its pid slot still
///   holds a pid the kernel may since have handed to another child;
/// - a start that learns its pid late and makes no child it can name
///   counts in `childless_` before it leaves the starts in flight;
/// - `recorded_` counts recorded runs not yet reaped; the reaper reads it without
///   the lock to decide whether it may block in the kernel, which is safe
///   because only the reaper lowers it;
/// - a starter in awaitReaping has no start in flight, so the reaper never
///   waits for it, and every sweep it asks for ends in a reap or in word
///   that nothing had ended.
class Supervisor {
 public:
  struct Finished {
    std::string_view name;
    RunOutcome outcome;
  };

  /// One start in flight, owned by the starting thread and reused for its
  /// next start.
  class Start {
   public:
    /// Where the backend stores the child's pid.
    pid_t* childPidSlot() { return &childPid_; }

   private:
    friend class Supervisor;
    pid_t childPid_ = 0;  // under the mutex, but for the kernel's own write
    bool pidPublishedEarly_ = false;
    // Set when the reaper has claimed this start's child, with how it ended.
    bool claimed_ = false;
    RunOutcome claimedOutcome_;
    std::uint64_t sequence_ = 0;
    std::uint64_t reapedBefore_ = 0;  // children reaped when it began
    Start* next_ = nullptr;
    Start* prev_ = nullptr;
  };

  /// Reserves room for `capacity` runs recorded at once; if that much memory
  /// cannot be had, for as many as it can.
  explicit Supervisor(std::size_t capacity) noexcept;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  /// Takes a record for a start about to be attempted with `start`, and
  /// announces it. False when no record is left: the start must not be
  /// attempted (it fails for want of memory).
  [[nodiscard]] bool beginStart(Start& start, bool pidPublishedEarly) noexcept;

  /// Records the child created by `start`, or gives its record back when
  /// `pid` is -1 (no child). A child whose exec failed has exited 127: it is
  /// reaped silently, never mistaken for a program exiting 127. `name` must
  /// outlive the supervisor. Returns how the program ended when the reaper
  /// has already claimed it (see the class comment): the caller reports it,
  /// and waitNext never will.
  [[nodiscard]] std::optional<RunOutcome> finishStart(Start& start, pid_t pid,
                                                      std::string_view name,
                                                      bool execFailed) noexcept;

  /// After `start` made no child for want of a process (EAGAIN): whether it
  /// is worth making again. True at once when a child has been reaped since
  /// it began; while children have ended and wait to be reaped, waits until
  /// the reaper has reaped one (for a second at most) and returns true;
  /// false when no ended child waits (live processes hold the slots) or no
  /// thread reaps.
  [[nodiscard]] bool awaitReaping(const Start& start) noexcept;

  /// A thread is about to call waitNext (true), or will not after all
  /// (false): awaitReaping counts on it from now on, even before it runs.
  void expectReaper(bool coming) noexcept;

  /// For the one starting thread while no thread reaps: reaps, without
  /// blocking, every child that has already ended, and hands each recorded
  /// run among them to `report`. Returns whether it reaped any child.
  template <typename Report>
  bool reapEnded(Report&& report) noexcept {
    bool any = false;
    std::optional<Finished> finished;
    while (sweepOne(finished)) {
      any = true;
      if (finished) {
        report(*finished);
      }
    }
    return any;
  }

  /// No more starts will be made; waitNext may then run dry.
  void closeLaunch() noexcept;

  /// Blocks until a recorded program ends and returns it, or returns nothing
  /// once the launch is closed and every recorded program has been reaped,
  /// whatever other children the process has. Meant for a single waiting
  /// thread.
  std::optional<Finished> waitNext() noexcept;

  /// How often an ended child nobody had recorded was left a zombie while a
  /// start in flight might still name it: what tests watch for before they
  /// check that such a child was not reaped too soon.
  [[nodiscard]] std::uint64_t zombiesHeldBack() const noexcept {
    return heldBack_.load(std::memory_order_acquire);
  }

 private:
  struct Run {
    pid_t pid = 0;  // 0: free slot
    bool execFailed = false;
    std::string_view name;
  };

  /// Open addressing over pids, linear probing, never more than half full.
  class RunTable {
   public:
    explicit RunTable(std::size_t capacity) noexcept;
    std::size_t capacity() const { return size_ / 2; }
    void insert(const Run& run);
    /// Removes and returns the run of `pid`.
    std::optional<Run> take(pid_t pid);
    bool contains(pid_t pid) const;
    void clear();

   private:
    std::size_t slotOf(pid_t pid) const;

    std::unique_ptr<Run[]> owned_;
    std::array<Run, 64> fallback_{};  // when not even a small table can be had
    Run* slots_ = nullptr;
    std::size_t size_ = 0;  // a power of two
  };

  enum class Wait {
    Block,  ///< a recorded run is outstanding: wait in the kernel
    Sweep,  ///< nothing recorded, but a starter asked: look without blocking
    Done,   ///< the launch is closed and nothing is left
  };
  /// How waitNext should look for the next ended child, waiting for a
  /// reason to look at all.
  Wait awaitWork() noexcept;
  /// Finds an ended child, leaving it a zombie; false when there was none
  /// to find this time.
  bool findEnded(siginfo_t& seen, Wait wait) noexcept;
  /// Matches the ended child and reaps it: the run to report, if any.
  std::optional<Finished> settle(const siginfo_t& seen) noexcept;

  /// Counts a reaped child and wakes starters waiting in awaitReaping.
  void noteReaped() noexcept;

  /// Settles one child that has already ended, if there is one and no
  /// thread reaps: `finished` is then the run to report, if any.
  bool sweepOne(std::optional<Finished>& finished) noexcept;

  /// The start in flight whose child is `pid`, as the kernel stored it.
  Start* publishedStartOf(pid_t pid) const;
  /// Whether a start in flight may have made `pid`; see the class comment.
  bool mayBeInFlight(pid_t pid, std::uint64_t seenAt) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  RunTable runs_;
  std::size_t reserved_ = 0;              // records held by starts in flight and recorded runs
  std::atomic<std::size_t> recorded_{0};  // recorded runs not yet reaped
  Start* inFlight_ = nullptr;
  std::uint64_t begun_ = 0;
  bool closed_ = false;
  // A thread is in waitNext; starters waiting for it to reap, and how many
  // sweeps they asked for and were given.
  bool reaping_ = false;
  std::atomic<std::size_t> awaiting_{0};
  std::uint64_t sweepsAsked_ = 0;
  std::uint64_t sweepsMade_ = 0;
  std::atomic<std::uint64_t> reaped_{0};
  std::atomic<std::uint64_t> heldBack_{0};
  std::condition_variable reapedChild_;
  // Starts that learn their pid late and ended without naming a child
  // (written under the mutex), and how many had when the reaper last
  // looked for an ended child (the reaper's own).
  std::atomic<std::uint64_t> childless_{0};
  std::uint64_t childlessBeforeLook_ = 0;
};

}  // namespace velmor
