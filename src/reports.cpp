#include "reports.h"

#include <new>

#include "console.h"
#include "supervisor.h"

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
  std::lock_guard lock(mutex_);
  // There is room: each queued line holds a record, and there are no more
  // records than entries.
  ::new (&ring_[(head_ + queued_) % capacity_]) Entry{name, outcome};
  ++queued_;
  ++changes_;
  changed_.notify_all();
}

std::uint64_t Reports::changes() noexcept {
  std::lock_guard lock(mutex_);
  return changes_;
}

void Reports::awaitChange(std::uint64_t seen) noexcept {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return changes_ != seen; });
}

void Reports::wake() noexcept {
  std::lock_guard lock(mutex_);
  ++changes_;
  changed_.notify_all();
}

bool Reports::pending() noexcept {
  std::lock_guard lock(mutex_);
  return queued_ != 0;
}

bool Reports::writeOne() noexcept {
  Entry oldest;
  {
    std::lock_guard lock(mutex_);
    if (queued_ == 0) {
      return false;
    }
    oldest = ring_[head_];
    head_ = (head_ + 1) % capacity_;
    --queued_;
  }
  // Only the main thread takes lines off, so they go out in the order
  // they were posted.
  const FailureLine line(oldest.name, oldest.outcome);
  console_.write(line.pieces());
  if (supervisor_ != nullptr) {
    supervisor_->lineWritten();
  }
  return true;
}

std::size_t Reports::writePending() noexcept {
  std::size_t written = 0;
  while (writeOne()) {
    ++written;
  }
  return written;
}

void Reports::writeNow(std::string_view name, const RunOutcome& outcome) noexcept {
  writePending();
  const FailureLine line(name, outcome);
  console_.write(line.pieces());
}

}  // namespace velmor
