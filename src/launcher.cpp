#include "launcher.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "manifest.h"
#include "service.h"
#include "spawner.h"
#include "supervisor.h"

namespace velmor {
namespace {

// Starting programs scales with cores; past this, threads only add
// contention and count against the process limit.
constexpr std::size_t kMaxSpawningThreads = 32;

std::size_t usableCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&cpus)));
  }
  return 1;
}

/// A joinable thread made with pthread_create, so that a refusal (EAGAIN
/// under a process limit) is a value to fall back on, not an exception.
class Worker {
 public:
  template <typename Body>
  static std::optional<Worker> start(Body body) {
    auto* task = new (std::nothrow) Task<Body>(std::move(body));
    if (task == nullptr) {
      return std::nullopt;
    }
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, &Task<Body>::run, task) != 0) {
      delete task;
      return std::nullopt;
    }
    return Worker(thread);
  }

  Worker(Worker&& other) noexcept : thread_(other.thread_), joinable_(other.joinable_) {
    other.joinable_ = false;
  }
  Worker& operator=(Worker&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = other.thread_;
      joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
  }
  ~Worker() { join(); }

  void join() {
    if (joinable_) {
      ::pthread_join(thread_, nullptr);
      joinable_ = false;
    }
  }

 private:
  template <typename Body>
  struct Task {
    explicit Task(Body b) : body(std::move(b)) {}
    static void* run(void* raw) {
      std::unique_ptr<Task> task(static_cast<Task*>(raw));
      task->body();
      return nullptr;
    }
    Body body;
  };

  explicit Worker(pthread_t thread) : thread_(thread), joinable_(true) {}

  pthread_t thread_;
  bool joinable_;
};

void startServices(LaunchQueue& queue, ServiceRunner& runner) {
  while (std::string* name = queue.take()) {
    executeService(std::move(*name), runner);
  }
}

void startServices(LaunchQueue& queue, const ChildSetup& setup, Supervisor& supervisor,
                   Console& console) {
  Spawner spawner(setup);
  ServiceRunner runner{spawner, supervisor, console, {}, {}, {}};
  startServices(queue, runner);
}

void reportEnds(Supervisor& supervisor, Console& console) {
  std::string scratch;
  while (auto finished = supervisor.waitNext()) {
    reportOutcome(console, scratch, finished->name, finished->outcome, {});
  }
}

}  // namespace

void LaunchQueue::announced(std::size_t count) {
  announced_.store(count, std::memory_order_release);
  announced_.notify_all();
}

std::string* LaunchQueue::take() {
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

int runLauncher(Console& console, char* const* environment) {
  prepareProcess();
  console.write("Velmor Engine v3 is starting up...\n");

  std::vector<std::string> names = loadManifest();
  Supervisor supervisor;
  LaunchQueue queue(names);
  std::optional<Worker> reaper;
  {
    const ChildSetup setup(environment);
    Spawner ownSpawner(setup);
    ServiceRunner ownRunner{ownSpawner, supervisor, console, {}, {}, {}};
    // This thread starts the first program itself, so that neither thread
    // creation nor a new thread's first wake-up delays it.
    const std::size_t wanted =
        std::min({usableCores(), kMaxSpawningThreads, names.empty() ? 0 : names.size() - 1});
    std::vector<Worker> spawners;
    try {
      spawners.reserve(wanted);
    } catch (const std::bad_alloc&) {
      // Left without capacity, the loop below makes no threads.
    }
    std::string line;
    for (std::size_t i = 0; i < names.size(); ++i) {
      console.writeLine(line, "Starting service: ", names[i]);
      queue.announced(i + 1);
      if (i == 0) {
        if (std::string* first = queue.take()) {
          executeService(std::move(*first), ownRunner);
        }
        reaper = Worker::start([&] { reportEnds(supervisor, console); });
      }
      // Threads come up one per announcement, so the early programs start
      // without waiting for the whole pool.
      if (spawners.size() < std::min(wanted, spawners.capacity())) {
        if (auto worker =
                Worker::start([&] { startServices(queue, setup, supervisor, console); })) {
          spawners.push_back(std::move(*worker));
        }
      }
    }
    console.write("Velmor Engine is running...\n");

    // Where no thread could be had (a process limit refused it), this
    // thread does the work itself, in the same order.
    if (spawners.empty()) {
      startServices(queue, ownRunner);
    }
    for (Worker& spawner : spawners) {
      spawner.join();
    }
  }  // every start is over: the null device is closed here
  supervisor.closeLaunch();
  if (reaper) {
    reaper->join();
  } else {
    reportEnds(supervisor, console);
  }
  return 0;
}

}  // namespace velmor
