#include "supervisor.h"

#include <sys/wait.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <new>

namespace velmor {
namespace {

// Reaps `pid` and returns how it ended, from the reaping call itself.
std::optional<siginfo_t> reap(pid_t pid, int flags) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | flags) < 0) {
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
  if (info.si_pid != pid) {
    return std::nullopt;  // WNOHANG and not ended
  }
  return info;
}

}  // namespace

Supervisor::RunTable::RunTable(std::size_t capacity) noexcept {
  std::size_t wanted = std::bit_ceil(std::max<std::size_t>(capacity, 32) * 2);
  while (wanted > fallback_.size()) {
    owned_.reset(new (std::nothrow) Run[wanted]);
    if (owned_) {
      slots_ = owned_.get();
      size_ = wanted;
      return;
    }
    wanted /= 2;
  }
  slots_ = fallback_.data();
  size_ = fallback_.size();
}

std::size_t Supervisor::RunTable::slotOf(pid_t pid) const {
  // Fibonacci hashing spreads the consecutive pids a burst of starts gets.
  constexpr std::uint64_t kGoldenRatio = 0x9E3779B97F4A7C15;
  const std::uint64_t hashed =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) * kGoldenRatio;
  return static_cast<std::size_t>(hashed >> (64 - std::countr_zero(size_)));
}

void Supervisor::RunTable::insert(const Run& run) {
  std::size_t slot = slotOf(run.pid);
  while (slots_[slot].pid != 0) {
    slot = (slot + 1) & (size_ - 1);
  }
  slots_[slot] = run;
}

bool Supervisor::RunTable::contains(pid_t pid) const {
  for (std::size_t slot = slotOf(pid); slots_[slot].pid != 0; slot = (slot + 1) & (size_ - 1)) {
    if (slots_[slot].pid == pid) {
      return true;
    }
  }
  return false;
}

std::optional<Supervisor::Run> Supervisor::RunTable::take(pid_t pid) {
  const std::size_t mask = size_ - 1;
  std::size_t slot = slotOf(pid);
  while (slots_[slot].pid != pid) {
    if (slots_[slot].pid == 0) {
      return std::nullopt;
    }
    slot = (slot + 1) & mask;
  }
  const Run found = slots_[slot];
  // Backward-shift deletion: pull later entries of the probe run into the
  // hole, so lookups never need tombstones.
  std::size_t hole = slot;
  for (std::size_t next = (hole + 1) & mask; slots_[next].pid != 0; next = (next + 1) & mask) {
    const std::size_t home = slotOf(slots_[next].pid);
    // Movable when its home is not inside (hole, next], cyclically.
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Run{};
  return found;
}

void Supervisor::RunTable::clear() {
  for (std::size_t slot = 0; slot < size_; ++slot) {
    slots_[slot] = Run{};
  }
}

Supervisor::Supervisor(std::size_t capacity) noexcept : runs_(capacity) {}

bool Supervisor::beginStart(Start& start, bool pidPublishedEarly) noexcept {
  std::lock_guard lock(mutex_);
  // At or past: settle may put a run back after its record went to a start.
  if (reserved_ >= runs_.capacity()) {
    return false;
  }
  ++reserved_;
  start.childPid_ = 0;
  start.pidPublishedEarly_ = pidPublishedEarly;
  start.claimed_ = false;
  start.reapedBefore_ = reaped_.load();
  start.sequence_ = ++begun_;
  start.prev_ = nullptr;
  start.next_ = inFlight_;
  if (inFlight_ != nullptr) {
    inFlight_->prev_ = &start;
  }
  inFlight_ = &start;
  return true;
}

std::optional<RunOutcome> Supervisor::finishStart(Start& start, pid_t pid, std::string_view name,
                                                  bool execFailed) noexcept {
  std::optional<RunOutcome> ended;
  {
    std::lock_guard lock(mutex_);
    (start.prev_ != nullptr ? start.prev_->next_ : inFlight_) = start.next_;
    if (start.next_ != nullptr) {
      start.next_->prev_ = start.prev_;
    }
    if (pid > 0 && !start.claimed_) {
      runs_.insert({pid, execFailed, name});  // room was reserved by beginStart
      recorded_.fetch_add(1, std::memory_order_relaxed);
    } else {
      if (pid <= 0 && !start.pidPublishedEarly_) {
        // It may have made a child and seen it reaped by the system, as
        // posix_spawn does after a failed exec: that child's pid is free.
        childless_.fetch_add(1, std::memory_order_relaxed);
      }
      --reserved_;
      if (start.claimed_ && !execFailed) {
        ended = start.claimedOutcome_;
      }
    }
  }
  changed_.notify_one();
  return ended;
}

void Supervisor::expectReaper(bool coming) noexcept {
  std::lock_guard lock(mutex_);
  reaping_ = coming;
}

bool Supervisor::sweepOne(std::optional<Finished>& finished) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (reaping_) {
      return false;  // the reaper's to do
    }
  }
  siginfo_t seen{};
  if (::waitid(P_ALL, 0, &seen, WEXITED | WNOWAIT | WNOHANG) != 0 || seen.si_pid == 0) {
    return false;
  }
  finished = settle(seen);
  return true;
}

void Supervisor::closeLaunch() noexcept {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_one();
}

Supervisor::Start* Supervisor::publishedStartOf(pid_t pid) const {
  for (Start* start = inFlight_; start != nullptr; start = start->next_) {
    if (start->pidPublishedEarly_ && !start->claimed_ &&
        __atomic_load_n(&start->childPid_, __ATOMIC_RELAXED) == pid) {
      return start;
    }
  }
  return nullptr;
}

bool Supervisor::mayBeInFlight(pid_t pid, std::uint64_t seenAt) const {
  for (Start* start = inFlight_; start != nullptr; start = start->next_) {
    if (start->claimed_) {
      continue;
    }
    if (__atomic_load_n(&start->childPid_, __ATOMIC_RELAXED) == pid ||
        (!start->pidPublishedEarly_ && start->sequence_ <= seenAt)) {
      return true;
    }
  }
  return false;
}

bool Supervisor::awaitReaping(const Start& start) noexcept {
  // A starter waiting here has no start in flight, so the reaper is never
  // waiting for it: the reaper only needs a CPU. The cap is a safety net.
  constexpr int kMostWaits = 50;
  constexpr std::chrono::milliseconds kWait{20};
  const std::uint64_t before = start.reapedBefore_;
  for (int wait = 0; wait < kMostWaits; ++wait) {
    if (reaped_.load() != before) {
      return true;
    }
    siginfo_t ended{};
    if (::waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) {
      return reaped_.load() != before;
    }
    std::unique_lock lock(mutex_);
    if (!reaping_) {
      return false;
    }
    awaiting_.fetch_add(1);
    ++sweepsAsked_;
    changed_.notify_one();
    const bool reaped =
        reapedChild_.wait_for(lock, kWait, [&] { return reaped_.load() != before; });
    awaiting_.fetch_sub(1);
    if (reaped) {
      return true;
    }
  }
  return false;
}

void Supervisor::noteReaped() noexcept {
  reaped_.fetch_add(1);
  if (awaiting_.load() != 0) {
    std::lock_guard lock(mutex_);
    reapedChild_.notify_all();
  }
}

Supervisor::Wait Supervisor::awaitWork() noexcept {
  // Block in the kernel only while a recorded run is outstanding: a start
  // in flight may make no child at all, and a child we never started could
  // then keep us waiting for as long as it lives. Only this thread lowers
  // the count, so a count above zero stays so.
  if (recorded_.load(std::memory_order_relaxed) != 0) {
    return Wait::Block;
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return recorded_.load(std::memory_order_relaxed) > 0 || sweepsAsked_ != sweepsMade_ ||
           (closed_ && inFlight_ == nullptr);
  });
  if (recorded_.load(std::memory_order_relaxed) > 0) {
    return Wait::Block;
  }
  if (sweepsAsked_ == sweepsMade_) {
    reaping_ = false;
    return Wait::Done;
  }
  sweepsMade_ = sweepsAsked_;
  return Wait::Sweep;
}

bool Supervisor::findEnded(siginfo_t& seen, Wait wait) noexcept {
  // WNOWAIT leaves the child a zombie while it is matched. Read before the
  // look: settle must know whether a start ended childless since.
  childlessBeforeLook_ = childless_.load(std::memory_order_relaxed);
  if (::waitid(P_ALL, 0, &seen, WEXITED | WNOWAIT | (wait == Wait::Sweep ? WNOHANG : 0)) < 0) {
    if (errno != EINTR) {
      // Recorded children that the kernel no longer has were reaped behind
      // our back (SIGCHLD ignored after start): their statuses are gone,
      // and waiting for them would hang.
      std::lock_guard lock(mutex_);
      runs_.clear();
      reserved_ -= recorded_.exchange(0, std::memory_order_relaxed);
    }
    return false;
  }
  if (seen.si_pid == 0) {
    noteReaped();  // the sweep found nothing: its starters need not wait
    return false;
  }
  return true;
}

std::optional<Supervisor::Finished> Supervisor::settle(const siginfo_t& seen) noexcept {
  // Only the pid is taken from the sighting: the child seen may be gone by
  // now (see the class comment), so every outcome comes from the reaping
  // call itself.
  const pid_t pid = seen.si_pid;
  std::unique_lock lock(mutex_);
  if (const std::optional<Run> run = runs_.take(pid)) {
    --reserved_;
    lock.unlock();
    const std::optional<siginfo_t> ended = reap(pid, WNOHANG);
    if (!ended) {
      // What was seen ended was another child, reaped behind our back; the
      // run given its pid since is still running.
      lock.lock();
      runs_.insert(*run);
      ++reserved_;
      return std::nullopt;
    }
    recorded_.fetch_sub(1, std::memory_order_relaxed);
    noteReaped();
    if (run->execFailed) {
      return std::nullopt;
    }
    return Finished{run->name, RunOutcome::fromSiginfo(*ended)};
  }

  if (Start* start = publishedStartOf(pid)) {
    // Its starter has not recorded it yet and will be told at once. Reaped
    // under the lock, so that a claim always comes with its outcome.
    const std::optional<siginfo_t> ended = reap(pid, WNOHANG);
    if (!ended) {
      return std::nullopt;  // the child seen was another; this one runs
    }
    start->claimed_ = true;
    start->claimedOutcome_ = RunOutcome::fromSiginfo(*ended);
    lock.unlock();
    noteReaped();
    return std::nullopt;
  }

  // Unrecorded: a child of a start in flight that learns its pid late, or
  // a stranger. A late start's child is recorded within microseconds;
  // waiting for that also keeps this thread from contending with the
  // spawners. Starts begun after the sighting cannot have made it.
  const std::uint64_t sightedAt = begun_;
  const std::uint64_t childlessBefore = childlessBeforeLook_;
  const auto undecided = [&] {
    return childless_.load(std::memory_order_relaxed) != childlessBefore || runs_.contains(pid) ||
           publishedStartOf(pid) != nullptr;
  };
  if (!undecided() && mayBeInFlight(pid, sightedAt)) {
    heldBack_.fetch_add(1, std::memory_order_release);
    changed_.wait(lock, [&] { return undecided() || !mayBeInFlight(pid, sightedAt); });
  }
  if (undecided()) {
    // Recorded or published meanwhile: matched on the next round. Or a
    // start ended without a child it could name, whose child the system
    // may have reaped itself: the pid may be another's by now, so look
    // again.
    return std::nullopt;
  }
  lock.unlock();
  // A stranger, and still the zombie seen: nothing but this thread can have
  // reaped it since (see the class comment).
  reap(pid, WNOHANG);
  noteReaped();
  return std::nullopt;
}

std::optional<Supervisor::Finished> Supervisor::waitNext() noexcept {
  {
    std::lock_guard lock(mutex_);
    reaping_ = true;
  }
  for (;;) {
    const Wait wait = awaitWork();
    if (wait == Wait::Done) {
      return std::nullopt;
    }
    siginfo_t seen{};
    if (!findEnded(seen, wait)) {
      continue;
    }
    if (std::optional<Finished> finished = settle(seen)) {
      return finished;
    }
  }
}

}  // namespace velmor
