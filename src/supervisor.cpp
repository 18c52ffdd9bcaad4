#include "supervisor.h"

#include <sys/wait.h>

#include <cerrno>
#include <new>

namespace velmor {

void Supervisor::beginStart(Start& start) {
  std::lock_guard lock(mutex_);
  start.childPid_ = 0;
  start.ended_ = false;
  start.prev_ = nullptr;
  start.next_ = inFlight_;
  if (inFlight_ != nullptr) {
    inFlight_->prev_ = &start;
  }
  inFlight_ = &start;
}

std::optional<Supervisor::Finished> Supervisor::finishStart(Start& start, pid_t pid,
                                                            std::string name, bool execFailed) {
  std::optional<Finished> endedEarly;
  {
    std::lock_guard lock(mutex_);
    (start.prev_ != nullptr ? start.prev_->next_ : inFlight_) = start.next_;
    if (start.next_ != nullptr) {
      start.next_->prev_ = start.prev_;
    }
    ++generation_;
    if (start.ended_) {
      if (!execFailed) {
        endedEarly = Finished{std::move(name), RunOutcome::fromWaitStatus(start.status_)};
      }
    } else if (pid > 0) {
      try {
        runs_.insert_or_assign(pid, Tracked{std::move(name), execFailed});
      } catch (const std::bad_alloc&) {
        // Untracked, the child is reaped as a stranger once it ends: its
        // failure goes unreported, but nothing hangs or leaks.
      }
    }
  }
  changed_.notify_one();
  return endedEarly;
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

Supervisor::Start* Supervisor::inFlightWith(pid_t pid) const {
  for (Start* start = inFlight_; start != nullptr; start = start->next_) {
    // An ended start keeps its pid until finished; the kernel may already
    // have handed that pid to another child.
    if (start->childPid_ == pid && !start->ended_) {
      return start;
    }
  }
  return nullptr;
}

std::optional<Supervisor::Finished> Supervisor::waitNext() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return mayHaveChildren() || closed_; });
      if (!mayHaveChildren()) {
        return std::nullopt;
      }
      // Reaping under the lock keeps a freed pid from being recorded anew
      // for another child between the reap and the match below.
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid > 0) {
        if (auto node = runs_.extract(pid)) {
          if (node.mapped().execFailed) {
            continue;
          }
          return Finished{std::move(node.mapped().name), RunOutcome::fromWaitStatus(status)};
        }
        if (Start* start = inFlightWith(pid)) {
          start->ended_ = true;
          start->status_ = status;
        }
        // Otherwise a child we never started (inherited across exec): dropped.
        continue;
      }
      if (pid < 0 && errno == EINTR) {
        continue;
      }
      if (pid < 0) {
        if (inFlight_ == nullptr) {
          // Recorded children that the kernel no longer has were reaped
          // behind our back (SIGCHLD ignored after start): their statuses
          // are gone, and waiting for them would hang.
          runs_.clear();
          continue;
        }
        // No child exists yet: the starts in flight have not made theirs.
        const std::size_t seen = generation_;
        changed_.wait(lock, [&] { return generation_ != seen; });
        continue;
      }
    }
    // Children exist and none has ended: sleep until one does, leaving it
    // for the reap above.
    siginfo_t info{};
    ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
  }
}

}  // namespace velmor
