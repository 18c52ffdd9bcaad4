#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace velmor {

/// A recorded run: a child of ours and the service it runs.
struct Run {
  pid_t pid = 0;
  /// The errno of its failed exec, 0 when its program runs: such a child
  /// exits 127, which is no run's end, and its line is the failure to start.
  int execError = 0;
  std::string_view name;
};

/// The recorded runs, found by pid and listed densely, in room made once up
/// front: open addressing over pids (linear probing, never more than half
/// full) onto a dense array, so that looking at every recorded run costs
/// what there is to look at, not the table's size.
class RunTable {
 public:
  /// Room for `capacity` runs; if that much memory cannot be had, for as
  /// many as can.
  explicit RunTable(std::size_t capacity) noexcept;
  RunTable(const RunTable&) = delete;
  RunTable& operator=(const RunTable&) = delete;

  [[nodiscard]] std::size_t capacity() const { return size_ / 2; }
  [[nodiscard]] std::size_t size() const { return count_; }
  /// The pid of the `index`th run (below size()); indices change as runs
  /// are taken.
  [[nodiscard]] pid_t pidAt(std::size_t index) const { return runs_[index].pid; }
  /// Records `run`; there is room (at most capacity() runs at once).
  void insert(const Run& run);
  /// Removes and returns the run of `pid`.
  std::optional<Run> take(pid_t pid);

 private:
  struct Slot {
    pid_t pid = 0;  // 0: free
    std::uint32_t index = 0;
  };
  [[nodiscard]] std::size_t slotOf(pid_t pid) const;
  [[nodiscard]] std::size_t find(pid_t pid) const;  // size_ when absent
  void erase(std::size_t slot);

  std::unique_ptr<Slot[]> ownedSlots_;
  std::unique_ptr<Run[]> ownedRuns_;
  // When not even a small table can be had.
  std::array<Slot, 64> fallbackSlots_{};
  std::array<Run, 32> fallbackRuns_{};
  Slot* slots_ = fallbackSlots_.data();
  Run* runs_ = fallbackRuns_.data();
  std::size_t size_ = fallbackSlots_.size();  // slots, a power of two
  std::size_t count_ = 0;
};

}  // namespace velmor
