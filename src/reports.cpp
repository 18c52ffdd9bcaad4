/*
 * Queues failed runs in a ring and writes their lines to the console, one writer at a time. post
 * adds entries under mutex_; flush and writeUntilClosed drain them through writeQueued. writing_
 * marks whose turn it is to write, so the lock can be released during console output while lines
 * keep their queue order.
 */
#include "reports.h"

#include <algorithm>
#include <new>

#include "console.h"

namespace velmor {

Reports::Reports(Console& console, std::size_t runs) noexcept : console_(console) {
  const std::size_t wanted = std::max(runs, fallback_.size());
  if (wanted > fallback_.size()) {
    // Raw memory without constructed entries, as post builds each in place; a null result selects
    // fallback_.
    owned_.reset(static_cast<Entry*>(::operator new(sizeof(Entry) * wanted, std::nothrow)));
  }
  if (owned_) {
    ring_ = owned_.get();
    capacity_ = wanted;
  } else {
    ring_ = fallback_.data();
    capacity_ = fallback_.size();
  }
}

void Reports::post(std::string_view name, const RunOutcome& outcome) noexcept {
  if (outcome.succeeded()) {
    return;  // no line, and no turn at the lock
  }
  std::unique_lock lock(mutex_);
  while (queued_.load(std::memory_order_relaxed) == capacity_) {
    if (!writing_) {
      // Only when the room for every run could not be had.
      writing_ = true;
      // Copied out first, because once the count drops another post may reuse the slot.
      const Entry oldest = ring_[head_];
      head_ = (head_ + 1) % capacity_;
      queued_.fetch_sub(1, std::memory_order_relaxed);
      lock.unlock();
      const FailureLine line(oldest.name, oldest.outcome);
      console_.write(line.pieces());
      lock.lock();
      writing_ = false;
      if (waiters_ != 0) {
        changed_.notify_all();
      }
      continue;
    }
    ++waiters_;
    changed_.wait(lock);
    --waiters_;
  }
  ::new (&ring_[(head_ + queued_.load(std::memory_order_relaxed)) % capacity_])
      Entry{name, outcome};
  // With capacity 4, head 3 and 2 queued, the new entry went into slot (3 + 2) % 4 = 1.
  queued_.fetch_add(1, std::memory_order_relaxed);
  if (waiters_ != 0) {
    changed_.notify_all();
  }
}

void Reports::writeQueued(std::unique_lock<std::mutex>& lock) noexcept {
  writing_ = true;
  while (queued_.load(std::memory_order_relaxed) != 0) {
    const Entry next = ring_[head_];
    head_ = (head_ + 1) % capacity_;
    queued_.fetch_sub(1, std::memory_order_relaxed);
    // waiters_ is guarded by mutex_, so it is read before unlocking.
    const bool roomAwaited = waiters_ != 0;
    lock.unlock();
    if (roomAwaited) {
      changed_.notify_all();
    }
    const FailureLine line(next.name, next.outcome);
    console_.write(line.pieces());
    lock.lock();
  }
  // Released under the lock: a line posted meanwhile was either taken
  // above or finds the turn free for the next thread that flushes.
  writing_ = false;
  if (waiters_ != 0) {
    changed_.notify_all();
  }
}

void Reports::flush() noexcept {
  if (queued_.load(std::memory_order_relaxed) == 0) {
    return;  // the common case, without the lock
  }
  std::unique_lock lock(mutex_);
  // A thread already writing checks the count again under the lock before giving up its turn, so
  // it takes this entry too.
  if (!writing_) {
    writeQueued(lock);
  }
}

void Reports::close() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (waiters_ != 0) {
    changed_.notify_all();
  }
}

void Reports::writeUntilClosed() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!writing_ && queued_.load(std::memory_order_relaxed) != 0) {
      writeQueued(lock);
      continue;
    }
    // Waiting for writing_ as well means that no popped line is still on its way to the console on
    // return.
    if (closed_ && queued_.load(std::memory_order_relaxed) == 0 && !writing_) {
      return;
    }
    ++waiters_;
    changed_.wait(lock);
    --waiters_;
  }
}

}  // namespace velmor
