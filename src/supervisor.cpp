#include "supervisor.h"

#include <sys/wait.h>

#include <algorithm>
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
    : reports_(reports),
      signals_(signals),
      runs_(capacity),
      budget_(std::min(runs_.capacity(), reports.capacity())) {
  reports_.freeRecordsThrough(*this);
}

bool Supervisor::beginStart(Start& start) noexcept {
  std::lock_guard lock(mutex_);
  if (reserved_ >= budget_) {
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

void Supervisor::endStart(Start& start) noexcept {
  (start.older_ != nullptr ? start.older_->newer_ : oldest_) = start.newer_;
  (start.newer_ != nullptr ? start.newer_->older_ : newest_) = start.older_;
  startEnded_.notify_all();
  // The zombie held back is settled once no start that may have made it
  // is in flight.
  if (wakeWhenStartEnds_ && (oldest_ == nullptr || oldest_->sequence_ > sighting_.begunBefore)) {
    wakeWhenStartEnds_ = false;
    signals_.wake();
  }
}

void Supervisor::release() noexcept {
  --reserved_;
  ++freed_.records;
}

void Supervisor::finishStart(Start& start, const Spawner::Result& result,
                             std::string_view name) noexcept {
  std::lock_guard lock(mutex_);
  endStart(start);
  if (result.pid > 0) {
    runs_.insert({result.pid, result.error, name});  // room was reserved by beginStart
    ++recorded_;
    if (wakeWhenStartEnds_ && result.pid == sighting_.pid) {
      // The zombie held back is this start's child: it may be reaped now,
      // whatever older start is still in flight.
      wakeWhenStartEnds_ = false;
      signals_.wake();
    }
  } else {
    reports_.post(name, RunOutcome::startFailed(result.error));  // its record holds the line
  }
}

void Supervisor::giveBack(Start& start) noexcept {
  std::lock_guard lock(mutex_);
  endStart(start);
  release();
}

void Supervisor::lineWritten() noexcept {
  std::lock_guard lock(mutex_);
  release();
}

Supervisor::Freed Supervisor::freed() const noexcept {
  std::lock_guard lock(mutex_);
  return freed_;
}

bool Supervisor::awaitStartsInFlight() noexcept {
  std::unique_lock lock(mutex_);
  if (oldest_ == nullptr) {
    return false;
  }
  startEnded_.wait(lock, [&] { return oldest_ == nullptr; });
  return true;
}

void Supervisor::closeLaunch() noexcept {
  std::lock_guard lock(mutex_);
  closed_ = true;
  signals_.wake();
}

Supervisor::Settled Supervisor::settle(pid_t pid) noexcept {
  std::unique_lock lock(mutex_);
  if (const std::optional<Run> run = runs_.take(pid)) {
    lock.unlock();
    return reap(*run) ? Settled::Reaped : Settled::Held;
  }
  if (sighting_.pid != pid) {
    sighting_ = {pid, begun_};
  }
  if (oldest_ != nullptr && oldest_->sequence_ <= sighting_.begunBefore) {
    // A start that may have made it has not ended: it may be its child.
    // That start mostly ends before the next look.
    wakeWhenStartEnds_ = true;
    heldBack_.fetch_add(1, std::memory_order_release);
    return Settled::Held;
  }
  sighting_ = {};
  lock.unlock();
  siginfo_t ignored;
  reapIfEnded(pid, ignored);  // a stranger's, and still the zombie seen
  lock.lock();
  ++freed_.processes;
  return Settled::Reaped;
}

bool Supervisor::reap(const Run& run) noexcept {
  siginfo_t ended;
  const int state = reapIfEnded(run.pid, ended);
  std::lock_guard lock(mutex_);
  if (state == 0) {
    runs_.insert(run);  // shown ended, but the reaping call says it runs on
    return false;
  }
  if (sighting_.pid == run.pid) {
    sighting_ = {};  // it was one of ours; its pid may be another's next
  }
  --recorded_;
  ++freed_.processes;
  // Reaped, or reaped behind our back (SIGCHLD set to be ignored), when
  // its status is gone.
  const RunOutcome outcome = run.execError != 0 ? RunOutcome::startFailed(run.execError)
                             : state == 1       ? RunOutcome::fromSiginfo(ended)
                                                : RunOutcome{};
  if (outcome.succeeded()) {
    release();
  } else {
    reports_.post(run.name, outcome);  // its record holds the line
  }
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
  for (;;) {
    siginfo_t seen;
    const int state = look(P_ALL, 0, seen);
    if (state == 0) {
      break;
    }
    // No child at all (runs still recorded were reaped behind our back, as
    // where SIGCHLD is set to be ignored, and are dropped), the first one
    // shown has only stopped, or it cannot be settled now: every recorded
    // run is looked at on its own.
    if (state < 0 || !isEnd(seen) || settle(seen.si_pid) == Settled::Held) {
      reapRecordedOneByOne();
      break;
    }
  }
  std::lock_guard lock(mutex_);
  return !(closed_ && oldest_ == nullptr && recorded_ == 0);
}

}  // namespace velmor
