#include "run_table.h"

#include <algorithm>
#include <bit>
#include <new>

namespace velmor {

RunTable::RunTable(std::size_t capacity) noexcept {
  for (std::size_t wanted = std::bit_ceil(std::max<std::size_t>(capacity, 32) * 2);
       wanted > fallbackSlots_.size(); wanted /= 2) {
    ownedSlots_.reset(new (std::nothrow) Slot[wanted]);
    ownedRuns_.reset(ownedSlots_ ? new (std::nothrow) Run[wanted / 2] : nullptr);
    if (ownedRuns_) {
      slots_ = ownedSlots_.get();
      runs_ = ownedRuns_.get();
      size_ = wanted;
      return;
    }
    ownedSlots_.reset();
  }
}

std::size_t RunTable::slotOf(pid_t pid) const {
  // Fibonacci hashing spreads the consecutive pids a burst of starts gets.
  constexpr std::uint64_t kGoldenRatio = 0x9E3779B97F4A7C15;
  const std::uint64_t hashed =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) * kGoldenRatio;
  return static_cast<std::size_t>(hashed >> (64 - std::countr_zero(size_)));
}

std::size_t RunTable::find(pid_t pid) const {
  for (std::size_t slot = slotOf(pid); slots_[slot].pid != 0; slot = (slot + 1) & (size_ - 1)) {
    if (slots_[slot].pid == pid) {
      return slot;
    }
  }
  return size_;
}

void RunTable::insert(const Run& run) {
  std::size_t slot = slotOf(run.pid);
  while (slots_[slot].pid != 0) {
    slot = (slot + 1) & (size_ - 1);
  }
  runs_[count_] = run;
  slots_[slot] = {run.pid, static_cast<std::uint32_t>(count_)};
  ++count_;
}

void RunTable::erase(std::size_t slot) {
  // Backward-shift deletion: pull later entries of the probe run into the
  // hole, so lookups never need tombstones.
  const std::size_t mask = size_ - 1;
  std::size_t hole = slot;
  for (std::size_t next = (hole + 1) & mask; slots_[next].pid != 0; next = (next + 1) & mask) {
    const std::size_t home = slotOf(slots_[next].pid);
    // Movable when its home is not inside (hole, next], cyclically.
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Slot{};
}

std::optional<Run> RunTable::take(pid_t pid) {
  const std::size_t slot = find(pid);
  if (slot == size_) {
    return std::nullopt;
  }
  const std::uint32_t index = slots_[slot].index;
  const Run found = runs_[index];
  erase(slot);
  // The last run fills the gap in the dense list.
  if (--count_ != index) {
    runs_[index] = runs_[count_];
    slots_[find(runs_[index].pid)].index = index;
  }
  return found;
}

}  // namespace velmor
