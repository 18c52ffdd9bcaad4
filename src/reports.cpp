#include "reports.h"

#include <new>

#include "console.h"

namespace velmor {

Reports::Reports(Console& console, std::size_t runs) noexcept : console_(console) {
  if (runs > capacity_) {
    owned_.reset(static_cast<Entry*>(::operator new(sizeof(Entry) * runs, std::nothrow)));
    if (owned_) {
      ring_ = owned_.get();
      capacity_ = runs;
    }
  }
}

void Reports::post(std::string_view name, const RunOutcome& outcome) noexcept {
  if (outcome.succeeded()) {
    return;  // no line, and no turn at the lock
  }
  std::unique_lock lock(mutex_);
  while (queued_ == capacity_) {
    // Only when the room for every run could not be had.
    if (writing_) {
      changed_.wait(lock);
    } else {
      writeOldest(lock);
    }
  }
  ::new (&ring_[(head_ + queued_) % capacity_]) Entry{name, outcome};
  ++queued_;
  changed_.notify_all();
}

void Reports::writeOldest(std::unique_lock<std::mutex>& lock) noexcept {
  writing_ = true;
  const Entry oldest = ring_[head_];
  head_ = (head_ + 1) % capacity_;
  --queued_;
  lock.unlock();
  const FailureLine line(oldest.name, oldest.outcome);
  console_.write(line.pieces());
  lock.lock();
  writing_ = false;
  changed_.notify_all();
}

void Reports::writePending() noexcept {
  std::unique_lock lock(mutex_);
  while (queued_ != 0) {
    if (writing_) {
      changed_.wait(lock);
    } else {
      writeOldest(lock);
    }
  }
}

void Reports::writeUntil(const std::atomic<std::size_t>& remaining) noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queued_ != 0 && !writing_) {
      writeOldest(lock);
    } else if (remaining.load() == 0 && queued_ == 0) {
      return;
    } else {
      changed_.wait(lock);
    }
  }
}

void Reports::wake() noexcept {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

}  // namespace velmor
