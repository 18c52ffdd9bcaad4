#include "supervisor.h"

#include <sys/wait.h>

#include <cerrno>

#include "outcome.h"
#include "reports.h"
#include "signals.h"

namespace velmor {
namespace {

// Only these end a run; a system may also show a stopped or continued child
// to a wait that asked for ended ones alone.
bool isEnd(const siginfo_t& info) {
  return info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
}

// Looks at `pid` (P_ALL: any child) without reaping it: 1 when it has
// ended, 0 when it has not, -1 when the kernel has no such child, or would
// not say (each caller then looks at the recorded runs one by one).
int look(idtype_t which, pid_t pid, siginfo_t& seen) {
  seen = siginfo_t{};
  if (::waitid(which, static_cast<id_t>(pid), &seen, WEXITED | WNOWAIT | WNOHANG) < 0) {
    return -1;
  }
  return seen.si_pid != 0 ? 1 : 0;
}

// Reaps `pid` if it has ended, `info` then saying how, from the reaping
// call itself: 1 when it was reaped, 0 when it runs on, -1 when the kernel
// has no such child.
int reapIfEnded(pid_t pid, siginfo_t& info) {
  info = siginfo_t{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return info.si_pid == pid && isEnd(info) ? 1 : 0;
}

}  // namespace

Supervisor::Supervisor(std::size_t capacity, Reports& reports, Signals& signals) noexcept
    : reports_(reports), signals_(signals), runs_(capacity) {}

bool Supervisor::beginStart(Start& start) noexcept {
  std::lock_guard lock(mutex_);
  start.reapedBefore_ = reaped_;
  if (reserved_ >= runs_.capacity()) {
    return false;
  }
  ++reserved_;
  start.sequence_ = ++begun_;
  start.newer_ = nullptr;
  start.older_ = newest_;
  (newest_ != nullptr ? newest_->newer_ : oldest_) = &start;
  newest_ = &start;
  return true;
}

void Supervisor::finishStart(Start& start, pid_t pid, std::string_view name, bool execFailed,
                             bool maybeReapedChild) noexcept {
  std::lock_guard lock(mutex_);
  (start.older_ != nullptr ? start.older_->newer_ : oldest_) = start.newer_;
  (start.newer_ != nullptr ? start.newer_->older_ : newest_) = start.older_;
  if (pid > 0) {
    runs_.insert({pid, execFailed, name});  // room was reserved by beginStart
    ++recorded_;
  } else {
    --reserved_;
    if (maybeReapedChild) {
      childless_.fetch_add(1, std::memory_order_relaxed);
    }
    changed_.notify_all();  // a record is free
  }
  // The zombie held back is settled once no start that may have made it
  // is in flight.
  if (wakeWhenStartEnds_ && (oldest_ == nullptr || oldest_->sequence_ > sighting_.begunBefore)) {
    wakeWhenStartEnds_ = false;
    wakeReaper();
  }
}

void Supervisor::wakeReaper() noexcept {
  if (reaperThread_) {
    signals_.wake();
  }
}

bool Supervisor::awaitReaping(const Start& start, Want want) noexcept {
  const auto progress = [&] {
    return want == Want::Process ? reaped_ != start.reapedBefore_ : reserved_ < runs_.capacity();
  };
  std::unique_lock lock(mutex_);
  if (progress()) {
    return true;
  }
  if (!reaperThread_) {
    // This thread starts alone and is the reaper: no start is in flight.
    lock.unlock();
    reapEnded();
    lock.lock();
    return progress();
  }
  // A whole pass begun after this point: every child that had ended by now
  // has been looked at.
  const std::uint64_t pass = passesBegun_ + 1;
  wakeReaper();
  changed_.wait(lock, [&] { return passesEnded_ >= pass || !reaperThread_; });
  return progress();
}

void Supervisor::reaperThread(bool running) noexcept {
  std::lock_guard lock(mutex_);
  reaperThread_ = running;
  changed_.notify_all();
}

void Supervisor::closeLaunch() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wakeReaper();
}

Supervisor::Settled Supervisor::settle(pid_t pid, std::uint64_t childless) noexcept {
  std::unique_lock lock(mutex_);
  if (const std::optional<Run> run = runs_.take(pid)) {
    lock.unlock();
    return reap(*run) ? Settled::Reaped : Settled::HeldAgain;
  }
  if (childless_.load(std::memory_order_relaxed) != childless) {
    return Settled::LookAgain;  // the zombie seen may be gone, its pid another's
  }
  if (sighting_.pid != pid || sighting_.childless != childless) {
    sighting_ = {pid, begun_, childless};
  }
  if (oldest_ != nullptr && oldest_->sequence_ <= sighting_.begunBefore) {
    // A start that may have made it has not ended: it may be its child.
    // That start mostly ends before the next look.
    wakeWhenStartEnds_ = true;
    heldBack_.fetch_add(1, std::memory_order_release);
    const bool again = sighting_.held;
    sighting_.held = true;
    return again ? Settled::HeldAgain : Settled::Held;
  }
  sighting_ = {};
  lock.unlock();
  siginfo_t ignored;
  reapIfEnded(pid, ignored);  // a stranger's, and still the zombie seen
  lock.lock();
  ++reaped_;
  changed_.notify_all();
  return Settled::Reaped;
}

bool Supervisor::reap(const Run& run) noexcept {
  siginfo_t ended;
  const int state = reapIfEnded(run.pid, ended);
  if (state == 1 && !run.execFailed) {
    reports_.post(run.name, RunOutcome::fromSiginfo(ended));
  }
  std::lock_guard lock(mutex_);
  if (state == 0) {
    runs_.insert(run);  // shown ended, but the reaping call says it runs on
    return false;
  }
  if (sighting_.pid == run.pid) {
    sighting_ = {};  // it was one of ours; its pid may be another's next
  }
  // Reaped, or reaped behind our back (SIGCHLD set to be ignored), when
  // its status is gone.
  --reserved_;
  --recorded_;
  ++reaped_;
  changed_.notify_all();
  return true;
}

void Supervisor::reapRecordedOneByOne() noexcept {
  constexpr std::size_t kBatch = 64;
  for (std::size_t next = 0;;) {
    pid_t batch[kBatch];
    std::size_t count = 0;
    {
      // Runs move in the list while the lock is let go: one skipped is
      // found on a later pass, one seen twice is looked at twice.
      std::lock_guard lock(mutex_);
      for (; next < runs_.size() && count < kBatch; ++next) {
        batch[count++] = runs_.pidAt(next);
      }
    }
    if (count == 0) {
      break;
    }
    for (std::size_t i = 0; i < count; ++i) {
      siginfo_t seen;
      const int state = look(P_PID, batch[i], seen);
      if (state == 0 || (state == 1 && !isEnd(seen))) {
        continue;
      }
      std::unique_lock lock(mutex_);
      if (const std::optional<Run> run = runs_.take(batch[i])) {
        lock.unlock();
        reap(*run);
      }
    }
  }
}

bool Supervisor::reapEnded() noexcept {
  std::uint64_t pass;
  {
    std::lock_guard lock(mutex_);
    pass = ++passesBegun_;
  }
  for (;;) {
    // Read before the look: a start that ends naming no child after it may
    // have had the child seen reaped.
    const std::uint64_t childless = childless_.load(std::memory_order_relaxed);
    siginfo_t seen;
    const int state = look(P_ALL, 0, seen);
    if (state == 0) {
      break;
    }
    if (state < 0) {
      // No child at all: runs still recorded were reaped behind our back
      // (SIGCHLD set to be ignored), and are dropped.
      reapRecordedOneByOne();
      break;
    }
    if (!isEnd(seen)) {
      reapRecordedOneByOne();  // the first one shown has only stopped
      break;
    }
    const Settled settled = settle(seen.si_pid, childless);
    if (settled == Settled::HeldAgain) {
      reapRecordedOneByOne();
    }
    if (settled == Settled::Held || settled == Settled::HeldAgain) {
      break;
    }
  }
  std::lock_guard lock(mutex_);
  passesEnded_ = pass;
  changed_.notify_all();
  return !(closed_ && oldest_ == nullptr && recorded_ == 0);
}

}  // namespace velmor
