#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "reports.h"
#include "signals.h"
#include "supervisor.h"
#include "worker.h"

namespace velmor {

class Console;

/// The reaper: the one thread role that reaps every child (Supervisor)
/// and owns the signals (Signals).
///
/// During the launch it is a thread of its own, the reaper thread, so that
/// neither the main thread's console nor its work holds up reaping. Once
/// the launch is over, and throughout where no thread can be made, the
/// main thread takes the role, in one loop that reaps, takes signals and
/// writes the lines; it writes only when the console takes a line at once,
/// and otherwise waits for the console and for signals together, so that
/// a console that blocks never holds up reaping or a signal owed. While a
/// slow first exec holds the main thread, the thread that goes on with the
/// run in its place takes the role, and gives it back (see LaunchSequence).
///
/// This unit alone knows whether a reaper thread exists.
class Reaper {
 public:
  Reaper(Supervisor& supervisor, Signals& signals, Reports& reports, Console& console) noexcept;
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  /// For the main thread: makes the reaper thread, which owns the signals
  /// from then on. False where none could be made: the main thread is then
  /// the reaper.
  bool startThread() noexcept;

  [[nodiscard]] bool threaded() const noexcept;

  /// For a start refused a process or a record: returns once a whole pass
  /// begun after the call has ended. With no reaper thread the caller is
  /// the reaper, and makes the pass itself.
  void awaitPass() noexcept;

  /// For the main thread, before a write to the console: where it is the
  /// reaper, reaps and takes signals until the console can be written to.
  void awaitConsole() noexcept;

  /// For the thread running the launch: ends the reaper thread, if there
  /// is one, and takes its role. Whether there was one: its slot under a
  /// process limit is then free for a service.
  bool endThread() noexcept;

  /// For the thread that closed the launch: ends the reaper thread, takes
  /// the role, and writes every line until the last recorded run has been
  /// reaped and its line written, or, given `handedBack`, until it is set
  /// (whoever sets it then wakes the owner, and finishes in its turn).
  /// Made again once all is done, it returns at once.
  void finish(const std::atomic<bool>* handedBack = nullptr) noexcept;

 private:
  void runThread() noexcept;
  /// One pass of the reaper's: whether recorded runs remain.
  bool pass() noexcept;

  Supervisor& supervisor_;
  Signals& signals_;
  Reports& reports_;
  Console& console_;

  std::mutex mutex_;
  std::condition_variable passed_;
  std::uint64_t passesBegun_ = 0;
  std::uint64_t passesEnded_ = 0;
  bool threadRuns_ = false;  // the reaper thread makes passes
  bool stopping_ = false;    // the launch is over: the thread is to end
  pthread_t successor_{};    // who owns the signals once it has ended
  std::optional<Worker> thread_;
};

/// What every thread of a launch shares, wired once, in the order each
/// needs the others: the line queue, the signal owner, the supervisor and
/// the reaper. The launcher and the tests make it the same way.
struct Supervision {
  Supervision(Console& console, std::size_t runs, const SignalPlan& plan) noexcept
      : reports(console, runs),
        signals(plan),
        supervisor(runs, reports, signals),
        reaper(supervisor, signals, reports, console) {}

  Reports reports;
  Signals signals;
  Supervisor supervisor;
  Reaper reaper;
};

}  // namespace velmor
