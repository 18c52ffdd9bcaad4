#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "outcome.h"

namespace velmor {

class Console;
class Supervisor;

/// Failure lines in the order the runs ended, written by the main thread.
///
/// Only the main thread writes to the console, or, while a slow first exec
/// holds it, the thread that goes on with the run in its place (see
/// LaunchSequence). The threads that learn how a run ended (the reaper, a
/// starting thread whose start failed) only post its line, and posting
/// never waits: a line is posted only by the holder of the run's record,
/// and there is a line's room per record (see Supervisor). So no thread but
/// the writing one ever waits for the console, and a console that blocks
/// holds up neither reaping nor starting.
///
/// Once its line is written, a run's record is given back.
class Reports {
 public:
  /// Room for the lines of `runs` runs; if that much memory cannot be had,
  /// for a few dozen.
  Reports(Console& console, std::size_t runs) noexcept;
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  /// How many lines can be queued at once.
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  /// Each line written gives a record back to `supervisor`.
  void freeRecordsThrough(Supervisor& supervisor) noexcept { supervisor_ = &supervisor; }

  /// Queues the line of a run that did not succeed. The caller holds the
  /// run's record. `name` must outlive the queue.
  void post(std::string_view name, const RunOutcome& outcome) noexcept;

  /// For the main thread: whether a line waits to be written.
  [[nodiscard]] bool pending() noexcept;

  /// For the main thread: writes the oldest queued line, if any; whether
  /// there was one.
  bool writeOne() noexcept;

  /// For the main thread: writes every queued line; how many there were.
  std::size_t writePending() noexcept;

  /// For the main thread: writes every queued line and then the line of a
  /// run that has no record to queue it with.
  void writeNow(std::string_view name, const RunOutcome& outcome) noexcept;

  /// How many lines have been posted and wake-ups made: what the main
  /// thread waits on to change (awaitChange).
  [[nodiscard]] std::uint64_t changes() noexcept;
  /// For the main thread: blocks until a line is posted or wake() is
  /// called, after `seen` (of changes()).
  void awaitChange(std::uint64_t seen) noexcept;
  /// Makes awaitChange return, for a thread whose end the main thread
  /// waits for.
  void wake() noexcept;

 private:
  struct Entry {
    std::string_view name;
    RunOutcome outcome;
  };
  struct Release {
    void operator()(Entry* entries) const noexcept { ::operator delete(entries); }
  };

  Console& console_;
  Supervisor* supervisor_ = nullptr;
  // Raw room, an entry made in place as it is posted: pages no line ever
  // reaches are never touched.
  std::unique_ptr<Entry, Release> owned_;
  Entry fallback_[64];  // when the room for every run cannot be had
  Entry* ring_ = fallback_;
  std::size_t capacity_ = std::size(fallback_);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t head_ = 0;  // the oldest queued line
  std::size_t queued_ = 0;
  std::uint64_t changes_ = 0;
};

}  // namespace velmor
