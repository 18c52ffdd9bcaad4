#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "outcome.h"

namespace velmor {

class Console;

/// Failure lines in the order the runs ended, written by threads that may
/// wait for the console and never by the one that reaps.
///
/// The reaper only posts how a run ended; the line is formatted and written
/// by whichever other thread comes to the console next: a starting thread
/// after its start, the main thread between announcements and, once the
/// launch is over, while it waits for the last run. One thread writes at a
/// time and takes every queued line in turn, so lines keep their order and
/// each goes out whole. A console that blocks then holds up only threads
/// that write; ended children are still reaped at once, so they never fill
/// a process limit.
///
/// The queue is sized once up front for every run there is, so posting
/// never allocates. Should that room not be had, a post that finds the
/// queue full writes the oldest line itself: late, but no line is lost.
class Reports {
 public:
  /// Room for the lines of `runs` runs.
  Reports(Console& console, std::size_t runs) noexcept;
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;

  /// Queues the line of a run that did not succeed; nothing otherwise.
  /// Never waits for the console while the queue has room. `name` must
  /// outlive this queue.
  void post(std::string_view name, const RunOutcome& outcome) noexcept;

  /// Queues the line, then writes every queued line: for threads that may
  /// wait for the console.
  void report(std::string_view name, const RunOutcome& outcome) noexcept {
    post(name, outcome);
    flush();
  }

  /// Writes every queued line, unless another thread is writing them
  /// already: that one then writes these too.
  void flush() noexcept;

  /// No more lines will be posted.
  void close() noexcept;

  /// Writes lines as they are posted until close() has been called and
  /// every line is out.
  void writeUntilClosed() noexcept;

 private:
  struct Entry {
    std::string_view name;
    RunOutcome outcome;
  };

  /// Writes queued lines while this thread holds the writing turn; called
  /// and returns with the lock held.
  void writeQueued(std::unique_lock<std::mutex>& lock) noexcept;

  struct Release {
    void operator()(Entry* entries) const noexcept { ::operator delete(entries); }
  };

  Console& console_;
  // Raw room, an entry made in place as it is posted: pages no line ever
  // reaches are never touched.
  std::unique_ptr<Entry, Release> owned_;
  std::array<Entry, 64> fallback_{};  // when the room for every run cannot be had
  Entry* ring_ = nullptr;
  std::size_t capacity_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t head_ = 0;  // the oldest queued line
  std::atomic<std::size_t> queued_{0};
  bool writing_ = false;  // a thread has the writing turn
  std::size_t waiters_ = 0;
  bool closed_ = false;
};

}  // namespace velmor
