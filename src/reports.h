#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "outcome.h"

namespace velmor {

class Console;

/// Failure lines in the order the runs ended, written by the main thread.
///
/// The threads that learn how a run ended (the reaper, a starting thread
/// whose start failed) only post its line; the main thread writes what is
/// queued between announcements and starts of its own, and then until the
/// last run is over. So reaping never waits for the console: a console
/// that blocks holds up only the main thread, and ended children are still
/// reaped at once, so they never fill a process limit.
///
/// The queue has room for a line per service, made once up front, so
/// posting never waits. Should that room not be had, a post that finds the
/// queue full, while the main thread is not writing, writes the oldest line
/// itself: late, but in order, and no line is lost.
class Reports {
 public:
  /// Room for the lines of `runs` runs.
  Reports(Console& console, std::size_t runs) noexcept;
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  /// Queues the line of a run that did not succeed; nothing otherwise.
  /// `name` must outlive the queue.
  void post(std::string_view name, const RunOutcome& outcome) noexcept;

  /// Writes every queued line.
  void writePending() noexcept;

  /// Writes lines as they are posted until `remaining` is 0; whoever
  /// lowers it calls wake().
  void writeUntil(const std::atomic<std::size_t>& remaining) noexcept;

  /// Wakes writeUntil to look at its count again.
  void wake() noexcept;

 private:
  struct Entry {
    std::string_view name;
    RunOutcome outcome;
  };
  struct Release {
    void operator()(Entry* entries) const noexcept { ::operator delete(entries); }
  };

  /// Writes the oldest queued line; called and returns with the lock held,
  /// which it lets go while the line is written.
  void writeOldest(std::unique_lock<std::mutex>& lock) noexcept;

  Console& console_;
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
  bool writing_ = false;  // a line taken off the queue is being written
};

}  // namespace velmor
