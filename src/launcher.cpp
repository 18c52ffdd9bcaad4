#include "launcher.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "console_lines.h"
#include "manifest.h"
#include "platform.h"
#include "service.h"
#include "signals.h"
#include "spawner.h"
#include "supervisor.h"
#include "worker.h"

namespace velmor {
namespace {

// Starting programs scales with cores; past this, threads only add
// contention and count against the process limit.
constexpr std::size_t kMaxStartingThreads = 32;

/// Hands announced service names to starting threads in list order. A name
/// is taken only once its announcement has been written, so every
/// "Starting service" line precedes the attempt to start that program.
class LaunchQueue {
 public:
  explicit LaunchQueue(const std::vector<std::string>& names) : names_(names) {}

  /// The first `count` names have been announced.
  void announced(std::size_t count) {
    announced_.store(count, std::memory_order_release);
    announced_.notify_all();
  }

  /// The next name to start, waiting for its announcement; nullptr once all
  /// names have been taken. Safe to call from any number of threads.
  const std::string* take() {
    const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= names_.size()) {
      return nullptr;
    }
    std::size_t seen = announced_.load(std::memory_order_acquire);
    while (seen <= index) {
      announced_.wait(seen, std::memory_order_acquire);
      seen = announced_.load(std::memory_order_acquire);
    }
    return &names_[index];
  }

 private:
  const std::vector<std::string>& names_;
  std::atomic<std::size_t> announced_{0};
  std::atomic<std::size_t> next_{0};
};

/// What every starting thread shares.
struct Launch {
  Console& console;
  const ChildSetup& setup;
  Supervisor& supervisor;
  LaunchQueue& queue;
};

void startQueuedServices(LaunchQueue& queue, ServiceStarter& starter) {
  while (const std::string* name = queue.take()) {
    executeService(*name, starter);
  }
}

void runStartingThread(const Launch& launch) {
  Spawner spawner(launch.setup);
  ServiceStarter starter(spawner, launch.supervisor, launch.console);
  startQueuedServices(launch.queue, starter);
}

void reportEnds(Supervisor& supervisor, Console& console) {
  while (const auto finished = supervisor.waitNext()) {
    reportOutcome(console, finished->name, finished->outcome);
  }
}

/// The starting threads beside the main one, brought up one at a time.
class StartingPool {
 public:
  explicit StartingPool(std::size_t wanted) {
    try {
      threads_.reserve(wanted);
    } catch (const std::bad_alloc&) {
      // Left without room, the pool stays empty and the main thread starts
      // every program.
    }
  }

  /// Adds a thread unless the pool is full or the system refuses one.
  void grow(const Launch& launch) {
    if (threads_.size() == threads_.capacity()) {
      return;
    }
    if (auto worker = Worker::start([&launch] { runStartingThread(launch); })) {
      threads_.push_back(std::move(*worker));
    }
  }

  [[nodiscard]] bool empty() const { return threads_.empty(); }

  void join() {
    for (Worker& thread : threads_) {
      thread.join();
    }
  }

 private:
  std::vector<Worker> threads_;
};

std::size_t startingThreadsFor(std::size_t services) {
  // The main thread starts programs too, so one service needs no thread.
  return std::min({platform::usableCores(), kMaxStartingThreads, services == 0 ? 0 : services - 1});
}

}  // namespace

int runLauncher(Console& console, char* const* environment) {
  // Before the first write: a file-size limit must not kill us over it.
  const SignalPlan signals = prepareSignals();
  prepareProcess();
  console.write({lines::kStartBanner});

  const std::vector<std::string> names = loadManifest();
  Supervisor supervisor(names.size());
  std::optional<Worker> reaper;
  {
    const ChildSetup setup(environment, signals);
    LaunchQueue queue(names);
    const Launch launch{console, setup, supervisor, queue};
    Spawner ownSpawner(setup);
    ServiceStarter ownStarter(ownSpawner, supervisor, console);
    StartingPool pool(startingThreadsFor(names.size()));

    for (std::size_t i = 0; i < names.size(); ++i) {
      console.write({lines::kAnnouncement, names[i], lines::kEnd});
      queue.announced(i + 1);
      if (i == 0) {
        // This thread starts the first program itself, so that neither
        // thread creation nor a new thread's first wake-up delays it.
        if (const std::string* first = queue.take()) {
          executeService(*first, ownStarter);
        }
        reaper = Worker::start([&] { reportEnds(supervisor, console); });
      }
      // Threads come up one per announcement, so the early programs start
      // without waiting for the whole pool.
      pool.grow(launch);
    }
    console.write({lines::kRunningBanner});

    if (pool.empty()) {
      // No thread could be had (a process limit refused it): this thread
      // does the work itself, in the same order.
      startQueuedServices(queue, ownStarter);
    }
    pool.join();
  }  // every start is over: the null device is closed here

  supervisor.closeLaunch();
  if (reaper) {
    reaper->join();
  } else {
    reportEnds(supervisor, console);
  }
  const int signal = receivedSignal();
  return signal != 0 ? 128 + signal : 0;
}

}  // namespace velmor
