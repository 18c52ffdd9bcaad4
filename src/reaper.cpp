#include "reaper.h"

#include <poll.h>

#include "console.h"

namespace velmor {
namespace {

// Whether `fd` takes a write now. A regular file always does.
bool writableNow(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  return ::poll(&ready, 1, 0) != 0;  // an error is left to the write
}

}  // namespace

Reaper::Reaper(Supervisor& supervisor, Signals& signals, Reports& reports,
               Console& console) noexcept
    : supervisor_(supervisor), signals_(signals), reports_(reports), console_(console) {}

Reaper::~Reaper() { thread_.reset(); }

bool Reaper::startThread() noexcept {
  {
    std::lock_guard lock(mutex_);
    threadRuns_ = true;
  }
  thread_ = Worker::start([this] { runThread(); });
  if (!thread_) {
    {
      std::lock_guard lock(mutex_);
      threadRuns_ = false;
    }
    passed_.notify_all();  // a start waiting for a pass makes its own
    return false;
  }
  signals_.handOver(thread_->handle());
  return true;
}

bool Reaper::threaded() const noexcept { return thread_.has_value(); }

bool Reaper::pass() noexcept {
  std::uint64_t number;
  {
    std::lock_guard lock(mutex_);
    number = ++passesBegun_;
  }
  const bool runsLeft = supervisor_.reapEnded();
  {
    std::lock_guard lock(mutex_);
    passesEnded_ = number;
  }
  passed_.notify_all();
  return runsLeft;
}

void Reaper::runThread() noexcept {
  for (;;) {
    pass();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        threadRuns_ = false;
        break;
      }
    }
    signals_.await();
  }
  passed_.notify_all();
  // Its own signals are taken before it ends, and the thread that ended it
  // owns them from here on.
  signals_.leaveThread();
  signals_.handOver(successor_);
}

void Reaper::awaitPass() noexcept {
  std::unique_lock lock(mutex_);
  if (!threadRuns_) {
    lock.unlock();
    pass();
    return;
  }
  const std::uint64_t wanted = passesBegun_ + 1;
  signals_.wake();
  passed_.wait(lock, [&] { return passesEnded_ >= wanted || !threadRuns_; });
}

void Reaper::awaitConsole() noexcept {
  if (threaded()) {
    return;  // the reaper thread reaps; this thread may block in its write
  }
  for (;;) {
    pass();
    if (writableNow(console_.fd())) {
      return;
    }
    signals_.await(console_.fd());
  }
}

bool Reaper::endThread() noexcept {
  if (!thread_) {
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    successor_ = ::pthread_self();
  }
  signals_.wake();
  thread_.reset();  // joins it: this thread owns the signals now
  return true;
}

void Reaper::finish(const std::atomic<bool>* handedBack) noexcept {
  endThread();
  signals_.handOver(::pthread_self());
  // Looked at once this thread owns the signals: one set later comes with a
  // wake-up for this thread.
  const auto handBack = [handedBack] { return handedBack != nullptr && handedBack->load(); };
  for (;;) {
    if (handBack()) {
      return;
    }
    const bool runsLeft = pass();
    while (reports_.pending() && writableNow(console_.fd())) {
      reports_.writeOne();
    }
    if (reports_.pending()) {
      signals_.await(console_.fd());  // the console, or a child or a signal
    } else if (runsLeft) {
      signals_.await();
    } else {
      return;
    }
  }
}

}  // namespace velmor
