#include "supervisor.h"

#include <sys/wait.h>

#include <cerrno>
#include <new>

namespace velmor {

void Supervisor::beginStart(Start& start) {
  std::lock_guard lock(mutex_);
  start.childPid_ = 0;
  start.prev_ = nullptr;
  start.next_ = inFlight_;
  if (inFlight_ != nullptr) {
    inFlight_->prev_ = &start;
  }
  inFlight_ = &start;
}

void Supervisor::finishStart(Start& start, pid_t pid, std::string name, bool execFailed) {
  {
    std::lock_guard lock(mutex_);
    (start.prev_ != nullptr ? start.prev_->next_ : inFlight_) = start.next_;
    if (start.next_ != nullptr) {
      start.next_->prev_ = start.prev_;
    }
    ++generation_;
    if (pid > 0) {
      try {
        runs_.insert_or_assign(pid, Tracked{std::move(name), execFailed});
      } catch (const std::bad_alloc&) {
        // Untracked, the child is reaped as a stranger once it ends: its
        // failure goes unreported, but nothing hangs or leaks.
      }
    }
  }
  changed_.notify_one();
}

void Supervisor::closeLaunch() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ++generation_;
  }
  changed_.notify_one();
}

std::size_t Supervisor::running() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

bool Supervisor::isInFlight(pid_t pid) const {
  for (const Start* start = inFlight_; start != nullptr; start = start->next_) {
    if (start->childPid_ == pid) {
      return true;
    }
  }
  return false;
}

std::optional<Supervisor::Finished> Supervisor::waitNext() {
  for (;;) {
    std::size_t seen;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return mayHaveChildren() || closed_; });
      if (!mayHaveChildren()) {
        return std::nullopt;
      }
      seen = generation_;
    }

    // WNOWAIT leaves the child a zombie while it is matched, so its pid
    // cannot be handed to another start until nothing here refers to it.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::unique_lock lock(mutex_);
      if (inFlight_ == nullptr) {
        // Recorded children that the kernel no longer has were reaped
        // behind our back (SIGCHLD ignored after start): their statuses
        // are gone, and waiting for them would hang.
        runs_.clear();
        continue;
      }
      // No child exists yet: the starts in flight have not made theirs.
      changed_.wait(lock, [&] { return generation_ != seen; });
      continue;
    }

    const pid_t pid = info.si_pid;
    std::optional<Tracked> tracked;
    {
      std::unique_lock lock(mutex_);
      // A child of a start in flight is recorded within microseconds; waiting
      // for that also keeps this thread from contending with the spawners.
      changed_.wait(lock, [&] { return runs_.contains(pid) || !isInFlight(pid); });
      if (auto node = runs_.extract(pid)) {
        tracked = std::move(node.mapped());
      }
      // Otherwise a child we never started (inherited across exec): dropped.
    }
    siginfo_t reaped{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &reaped, WEXITED) < 0 && errno == EINTR) {
    }
    if (tracked && !tracked->execFailed) {
      return Finished{std::move(tracked->name), RunOutcome::fromSiginfo(info)};
    }
  }
}

}  // namespace velmor
