// The launch sequence.
//
// The main thread announces every name in list order, writes every line of
// the console, and starts programs itself. Right after the first start it
// makes the reaper thread, which reaps every child and owns the signals;
// starting threads join the main one while names wait to be started, up to
// min(cores, 32) starters. Where the reaper thread cannot be made, the main
// thread starts alone and reaps for itself.
//
// Invariants:
// - a name is taken for starting only once its announcement has been
//   written (LaunchQueue), so every "Starting service" line precedes the
//   attempt to start that program;
// - only the main thread writes to the console, so a line never waits for
//   another's and no thread but it ever waits for the console (Reports);
// - starting threads run only beside the reaper thread;
// - every starting thread has ended, and so has every start, before the
//   supervisor is told that the launch is over;
// - a start refused a process that no ended child of ours holds is handed
//   back while other starting threads live: its thread stops, and the main
//   thread, once the others have ended, makes it again. Only live services
//   then make a start fail, as they would for a launcher of one thread.
#include "launcher.h"

#include <limits.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "console_lines.h"
#include "manifest.h"
#include "platform.h"
#include "reports.h"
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

/// Hands announced service names to starting threads in list order.
class LaunchQueue {
 public:
  explicit LaunchQueue(const std::vector<std::string>& names) : names_(names) {}

  /// The first `count` names have been announced.
  void announced(std::size_t count) {
    announced_.store(count, std::memory_order_release);
    // Only starting threads that found nothing to take are asleep, and the
    // names just announced are for them.
    announced_.notify_all();
  }

  /// Announced names nobody has taken yet.
  [[nodiscard]] std::size_t waiting() const {
    return announced_.load(std::memory_order_acquire) - next_.load(std::memory_order_relaxed);
  }

  /// The next announced name, or nullptr when none is announced and not yet
  /// taken. Never waits; safe from any number of threads.
  const std::string* tryTake() {
    std::size_t index = next_.load(std::memory_order_relaxed);
    do {
      if (index >= announced_.load(std::memory_order_acquire)) {
        return nullptr;
      }
    } while (!next_.compare_exchange_weak(index, index + 1, std::memory_order_relaxed));
    return &names_[index];
  }

  /// The next name, waiting for its announcement; nullptr once every name
  /// has been taken.
  const std::string* take() {
    for (;;) {
      const std::size_t seen = announced_.load(std::memory_order_acquire);
      if (const std::string* name = tryTake()) {
        return name;
      }
      if (seen == names_.size()) {
        return nullptr;
      }
      announced_.wait(seen, std::memory_order_acquire);
    }
  }

  /// Gives back a name whose start was refused a process, to be started by
  /// the main thread once the other starting threads have ended. Each
  /// starting thread hands back one name at most, and then ends.
  void handBack(const std::string* name) {
    const std::size_t slot = handedBack_.fetch_add(1, std::memory_order_relaxed);
    if (slot < refused_.size()) {
      refused_[slot] = name;
    }
  }

  /// Whether a start has been handed back: no thread is worth adding.
  [[nodiscard]] bool anyHandedBack() const {
    return handedBack_.load(std::memory_order_relaxed) != 0;
  }

  /// A name handed back, or nullptr; for the main thread once every other
  /// starting thread has been joined.
  const std::string* takeHandedBack() {
    const std::size_t count =
        std::min(handedBack_.load(std::memory_order_relaxed), refused_.size());
    return retaken_ < count ? refused_[retaken_++] : nullptr;
  }

 private:
  const std::vector<std::string>& names_;
  std::atomic<std::size_t> announced_{0};
  std::atomic<std::size_t> next_{0};
  // One per starting thread, the main one included.
  std::array<const std::string*, kMaxStartingThreads + 1> refused_{};
  std::atomic<std::size_t> handedBack_{0};
  std::size_t retaken_ = 0;
};

/// What every thread of the launch shares.
struct Launch {
  Reports& reports;
  Signals& signals;
  Supervisor& supervisor;
  const ChildSetup& setup;
  LaunchQueue& queue;
  std::atomic<std::size_t>& startersRunning;
};

void runStartingThread(const Launch& launch) {
  {
    Spawner spawner(launch.setup);
    ServiceStarter starter(spawner, launch.supervisor, launch.reports, launch.signals);
    while (const std::string* name = launch.queue.take()) {
      if (!executeService(*name, starter, Refusal::HandBack)) {
        // Refused a process that this thread may hold: end, and give it back.
        launch.queue.handBack(name);
        break;
      }
    }
  }
  launch.startersRunning.fetch_sub(1);
  launch.reports.wake();
}

/// Who reaps: the reaper thread, or the main thread where none could be
/// made. It outlives the launch, which ends with the last start.
class Reaping {
 public:
  Reaping(Supervisor& supervisor, Signals& signals, Reports& reports)
      : supervisor_(supervisor), signals_(signals), reports_(reports) {}

  /// Makes the reaper thread, once there is a child to reap.
  void startThread() {
    running_.store(1);
    thread_ = Worker::start([this] {
      while (supervisor_.reapEnded()) {
        signals_.await();
      }
      supervisor_.reaperThread(false);
      running_.store(0);
      reports_.wake();
    });
    if (!thread_) {
      running_.store(0);
      return;  // the main thread starts alone, and reaps for itself
    }
    signals_.handOver(thread_->handle());
    supervisor_.reaperThread(true);
  }

  [[nodiscard]] bool threaded() const { return thread_.has_value(); }

  /// Once the launch is over: writes every line until the last run has
  /// been reaped.
  void finish() {
    if (thread_) {
      reports_.writeUntil(running_);
      thread_->join();
      return;
    }
    while (supervisor_.reapEnded()) {
      reports_.writePending();
      signals_.await();
    }
    reports_.writePending();
  }

 private:
  Supervisor& supervisor_;
  Signals& signals_;
  Reports& reports_;
  std::atomic<std::size_t> running_{0};
  std::optional<Worker> thread_;
};

/// The starting threads beside the main one.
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

  [[nodiscard]] bool empty() const { return threads_.empty(); }

  /// Adds a thread unless the pool is full or the system refused one.
  bool grow(const Launch& launch) {
    if (refused_ || threads_.size() == threads_.capacity()) {
      return false;
    }
    launch.startersRunning.fetch_add(1);
    auto worker = Worker::start([&launch] { runStartingThread(launch); });
    if (!worker) {
      launch.startersRunning.fetch_sub(1);
      // Under a process limit every further try would fail too, and cost
      // a system call per name.
      refused_ = true;
      return false;
    }
    threads_.push_back(std::move(*worker));
    return true;
  }

  void join() {
    for (Worker& thread : threads_) {
      thread.join();
    }
    refused_ = true;  // none is added after the first have ended
  }

 private:
  std::vector<Worker> threads_;
  bool refused_ = false;
};

std::size_t startingThreadsFor(std::size_t services) {
  // The main thread is one of the starters.
  const std::size_t starters = std::min({platform::usableCores(), kMaxStartingThreads, services});
  return starters == 0 ? 0 : starters - 1;
}

/// Writes the "Starting service" lines in list order and hands the names
/// to the queue once their lines are out. Several go in one write, never
/// more than PIPE_BUF bytes, so that each write reaches a pipe shared with
/// other writers whole.
class Announcer {
 public:
  Announcer(Console& console, const std::vector<std::string>& names, LaunchQueue& queue)
      : console_(console), names_(names), queue_(queue) {}

  [[nodiscard]] bool done() const { return next_ == names_.size(); }

  /// Announces up to `most` more names in one write and hands them on.
  void announce(std::size_t most) {
    constexpr std::size_t kPerWrite = Console::kMaxPieces / 3;
    std::array<std::string_view, kPerWrite * 3> pieces;
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::size_t end = next_;
    while (end < names_.size() && end - next_ < std::min(most, kPerWrite)) {
      const std::size_t line = lines::kAnnouncement.size() + names_[end].size() + 1;
      if (count != 0 && bytes + line > PIPE_BUF) {
        break;
      }
      pieces[count++] = lines::kAnnouncement;
      pieces[count++] = names_[end];
      pieces[count++] = lines::kEnd;
      bytes += line;
      ++end;
    }
    console_.write(std::span<const std::string_view>(pieces.data(), count));
    next_ = end;
    queue_.announced(next_);
  }

 private:
  Console& console_;
  const std::vector<std::string>& names_;
  LaunchQueue& queue_;
  std::size_t next_ = 0;
};

/// The launch proper, on the main thread; see the head of this file.
class LaunchSequence {
 public:
  LaunchSequence(Console& console, Reports& reports, const std::vector<std::string>& names,
                 Supervisor& supervisor, Signals& signals, const ChildSetup& setup,
                 Reaping& reaping)
      : console_(console),
        reports_(reports),
        supervisor_(supervisor),
        setup_(setup),
        reaping_(reaping),
        queue_(names),
        shared_{reports, signals, supervisor, setup, queue_, startersRunning_},
        ownSpawner_(setup),
        ownStarter_(ownSpawner_, supervisor, reports, signals),
        pool_(startingThreadsFor(names.size())),
        announcer_(console, names, queue_) {}

  /// From the first announcement to the last start.
  void run() {
    if (!announcer_.done()) {
      startFirst();
      // Before any other thread: the backend's way of starting is settled.
      settleStartMode(setup_);
      reaping_.startThread();
    }
    while (!announcer_.done()) {
      announcer_.announce(Console::kMaxPieces);
      reports_.writePending();
      addStarters();
    }
    console_.write({lines::kRunningBanner});
    startTheRest();
    supervisor_.closeLaunch();
  }

 private:
  /// The first program is started before anything else is set up, so that
  /// neither a thread's creation nor its first wake-up delays it.
  void startFirst() {
    announcer_.announce(1);
    if (const std::string* first = queue_.tryTake()) {
      executeService(*first, ownStarter_);
    }
    // The child is often still loading its program on this CPU: let it run
    // before this thread announces the rest and makes threads.
    sched_yield();
  }

  /// A thread is worth its creation only while names wait for a starter;
  /// with one left, this thread starts it sooner itself.
  void addStarters() {
    while (reaping_.threaded() && queue_.waiting() >= 2 && !queue_.anyHandedBack() &&
           pool_.grow(shared_)) {
    }
  }

  /// Starts what no starting thread has taken, then writes lines until the
  /// threads have ended, and then starts alone what they handed back.
  void startTheRest() {
    for (;;) {
      addStarters();
      const std::string* name = queue_.tryTake();
      if (name == nullptr) {
        break;
      }
      const Refusal refusal = pool_.empty() ? Refusal::Report : Refusal::HandBack;
      const bool started = executeService(*name, ownStarter_, refusal);
      reports_.writePending();
      if (!started) {
        queue_.handBack(name);
        break;
      }
    }
    reports_.writeUntil(startersRunning_);
    pool_.join();
    // Every slot our starting threads held is free now.
    for (;;) {
      const std::string* name = queue_.takeHandedBack();
      if (name == nullptr) {
        name = queue_.tryTake();
      }
      if (name == nullptr) {
        break;
      }
      executeService(*name, ownStarter_);
      reports_.writePending();
    }
  }

  Console& console_;
  Reports& reports_;
  Supervisor& supervisor_;
  const ChildSetup& setup_;
  Reaping& reaping_;
  std::atomic<std::size_t> startersRunning_{0};
  LaunchQueue queue_;
  const Launch shared_;
  Spawner ownSpawner_;
  ServiceStarter ownStarter_;
  StartingPool pool_;
  Announcer announcer_;
};

}  // namespace

int runLauncher(Console& console, char* const* environment) {
  // Before the first write (a file-size limit must not kill us over it)
  // and before any thread (which inherits the signal mask).
  const SignalPlan plan = prepareSignals();
  prepareProcess();
  console.write({lines::kStartBanner});

  const std::vector<std::string> names = loadManifest();
  Reports reports(console, names.size());
  Signals signals(plan);
  Supervisor supervisor(names.size(), reports, signals);
  Reaping reaping(supervisor, signals, reports);
  {
    const ChildSetup setup(environment, plan);
    signals.openWatch();
    LaunchSequence launch(console, reports, names, supervisor, signals, setup, reaping);
    launch.run();
  }  // every start is over: the null device is closed
  reaping.finish();
  const int signal = receivedSignal();
  return signal != 0 ? 128 + signal : 0;
}

}  // namespace velmor
