#include "starting_pool.h"

#include <algorithm>
#include <new>

#include "reaper.h"
#include "service.h"
#include "spawner.h"

namespace velmor {

void LaunchQueue::announced(std::size_t count) noexcept {
  announced_.store(count, std::memory_order_release);
  // Only starting threads that found nothing to take are asleep, and the
  // names just announced are for them.
  changes_.fetch_add(1, std::memory_order_release);
  changes_.notify_all();
}

std::size_t LaunchQueue::waiting() const noexcept {
  return announced_.load(std::memory_order_acquire) - next_.load(std::memory_order_relaxed);
}

const std::string* LaunchQueue::tryTake() noexcept {
  std::size_t index = next_.load(std::memory_order_relaxed);
  do {
    if (index >= announced_.load(std::memory_order_acquire)) {
      return nullptr;
    }
  } while (!next_.compare_exchange_weak(index, index + 1, std::memory_order_relaxed));
  return &names_[index];
}

const std::string* LaunchQueue::take() noexcept {
  for (;;) {
    const std::uint32_t seen = changes_.load(std::memory_order_acquire);
    if (stopped_.load(std::memory_order_acquire)) {
      return nullptr;
    }
    if (const std::string* name = tryTake()) {
      return name;
    }
    if (announced_.load(std::memory_order_acquire) == names_.size()) {
      return nullptr;
    }
    changes_.wait(seen, std::memory_order_acquire);
  }
}

void LaunchQueue::stopThreads() noexcept {
  stopped_.store(true, std::memory_order_release);
  changes_.fetch_add(1, std::memory_order_release);
  changes_.notify_all();
}

void LaunchQueue::handBack(const std::string* name) noexcept {
  const std::size_t slot = handedBack_.fetch_add(1, std::memory_order_relaxed);
  if (slot < refused_.size()) {
    refused_[slot] = name;
  }
}

bool LaunchQueue::anyHandedBack() const noexcept {
  return handedBack_.load(std::memory_order_relaxed) != 0;
}

const std::string* LaunchQueue::takeHandedBack() noexcept {
  const std::size_t count = std::min(handedBack_.load(std::memory_order_relaxed), refused_.size());
  return retaken_ < count ? refused_[retaken_++] : nullptr;
}

StartingPool::StartingPool(std::size_t most, LaunchQueue& queue, const ChildSetup& setup,
                           Supervision& supervision) noexcept
    : queue_(queue), setup_(setup), supervision_(supervision) {
  try {
    threads_.reserve(std::min(most, kMaxStartingThreads));
  } catch (const std::bad_alloc&) {
    // Left without room, the pool stays empty and the main thread starts
    // every program.
  }
}

StartingPool::~StartingPool() { join(); }

bool StartingPool::grow() noexcept {
  if (closed_ || threads_.size() == threads_.capacity() || queue_.anyHandedBack()) {
    return false;
  }
  running_.fetch_add(1);
  auto worker = Worker::start([this] { runThread(); });
  if (!worker) {
    running_.fetch_sub(1);
    // Under a process limit every further try would fail too, and cost
    // a system call per name.
    closed_ = true;
    return false;
  }
  threads_.push_back(std::move(*worker));
  return true;
}

void StartingPool::runThread() noexcept {
  {
    Spawner spawner(setup_);
    ServiceStarter starter(spawner, supervision_);
    while (const std::string* name = queue_.take()) {
      if (starter.start(*name, Refusal::HandBack) == StartResult::HandedBack) {
        // Refused what this thread may hold: end, and give it back.
        queue_.handBack(name);
        break;
      }
    }
  }
  supervision_.signals.leaveThread();
  running_.fetch_sub(1);
  supervision_.reports.wake();
}

void StartingPool::join() noexcept {
  for (Worker& thread : threads_) {
    thread.join();
  }
  closed_ = true;  // none is added after the first have ended
}

}  // namespace velmor
