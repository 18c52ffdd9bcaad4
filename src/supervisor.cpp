#include "supervisor.h"

#include <sys/wait.h>

#include <cerrno>
#include <new>

namespace velmor {

void Supervisor::beginStart() {
  std::lock_guard lock(mutex_);
  ++starting_;
}

void Supervisor::finishStart(pid_t pid, std::string name, bool execFailed) {
  {
    std::lock_guard lock(mutex_);
    --starting_;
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

std::optional<Supervisor::Finished> Supervisor::waitNext() {
  for (;;) {
    std::size_t seen;
    {
      std::unique_lock lock(mutex_);
      if (!mayStillGetChildren()) {
        return std::nullopt;
      }
      // Nothing running yet: sleep until a start is recorded rather than
      // spinning on ECHILD.
      changed_.wait(lock, [&] { return !runs_.empty() || !mayStillGetChildren(); });
      if (!mayStillGetChildren()) {
        return std::nullopt;
      }
      seen = generation_;
    }

    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::unique_lock lock(mutex_);
      if (starting_ == 0) {
        // Recorded children that the kernel no longer has were reaped
        // behind our back (SIGCHLD ignored after start): their statuses are
        // gone, and waiting for them would hang.
        runs_.clear();
        continue;
      }
      changed_.wait(lock, [&] { return generation_ != seen; });
      continue;
    }

    const pid_t pid = info.si_pid;
    std::optional<Tracked> tracked;
    {
      std::unique_lock lock(mutex_);
      // An unrecorded zombie is either a start still being recorded or a
      // child we never started (inherited across exec); once no start is in
      // flight it can only be the latter.
      changed_.wait(lock, [&] { return runs_.contains(pid) || starting_ == 0; });
      if (auto node = runs_.extract(pid)) {
        tracked = std::move(node.mapped());
      }
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!tracked || tracked->execFailed) {
      continue;
    }
    return Finished{std::move(tracked->name), RunOutcome::fromWaitStatus(status)};
  }
}

}  // namespace velmor
