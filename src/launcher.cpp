// The launch sequence.
//
// The main thread announces every name in list order and starts programs
// itself; starting threads join it only while names wait to be started, so
// a short list costs no thread it does not need and a long one gets up to
// min(cores, 32) starters. One reaper thread reaps ended runs and posts
// their lines; the threads that may wait for the console write them
// (Reports), so a console that blocks never holds up the reaping.
//
// Invariants:
// - a name is taken for starting only once its announcement has been
//   written (LaunchQueue), so every "Starting service" line precedes the
//   attempt to start that program;
// - the main thread never waits for a name: it announces, adds a starting
//   thread, or starts a program itself, and only starting threads sleep
//   when no announced name is left;
// - every starting thread has ended, and so has every start, before the
//   supervisor is told that the launch is over;
// - starting threads run only beside a reaper; without one, the main thread
//   starts alone and reaps its own ended children when a start is refused;
// - a start refused a process that no ended child of ours holds is handed
//   back while other starting threads live: its thread stops, and the main
//   thread, once the others have ended, makes it again. Only live services
//   then make a start fail, as they would for a launcher of one thread.
#include "launcher.h"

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

// Announcements written in one go, each whole: fewer system calls on the
// main thread, which is also a starter.
constexpr std::size_t kAnnouncementsPerWrite = Console::kMaxPieces / 3;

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

 private:
  const std::vector<std::string>& names_;
  std::atomic<std::size_t> announced_{0};
  std::atomic<std::size_t> next_{0};
  // One per starting thread, the main one included.
  std::array<const std::string*, kMaxStartingThreads + 1> refused_{};
  std::atomic<std::size_t> handedBack_{0};
  std::size_t retaken_ = 0;
};

/// What every starting thread shares.
struct Launch {
  Reports& reports;
  const ChildSetup& setup;
  Supervisor& supervisor;
  LaunchQueue& queue;
};

void runStartingThread(const Launch& launch) {
  Spawner spawner(launch.setup);
  ServiceStarter starter(spawner, launch.supervisor, launch.reports);
  while (const std::string* name = launch.queue.take()) {
    if (!executeService(*name, starter, Refusal::HandBack)) {
      // Refused a process that this thread may hold: end, and give it back.
      launch.queue.handBack(name);
      return;
    }
  }
}

/// The reaper thread's body: posts how runs end and never writes them.
void reapEnds(Supervisor& supervisor, Reports& reports) {
  while (const auto finished = supervisor.waitNext()) {
    reports.post(finished->name, finished->outcome);
  }
  reports.close();
}

/// Reaping on the main thread, once the launch is over and no reaper thread
/// was made: nothing is left to start, so it may wait for the console.
void reapAndReportEnds(Supervisor& supervisor, Reports& reports) {
  while (const auto finished = supervisor.waitNext()) {
    reports.report(finished->name, finished->outcome);
  }
}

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
    auto worker = Worker::start([&launch] { runStartingThread(launch); });
    if (!worker) {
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

/// Writes the "Starting service" lines in list order, a few per write, and
/// hands the names to the queue once their lines are out.
class Announcer {
 public:
  Announcer(Console& console, Reports& reports, const std::vector<std::string>& names,
            LaunchQueue& queue)
      : console_(console), reports_(reports), names_(names), queue_(queue) {}

  [[nodiscard]] bool done() const { return next_ == names_.size(); }

  /// Announces up to `most` more names and hands them to the queue.
  void announce(std::size_t most) {
    std::array<std::string_view, kAnnouncementsPerWrite * 3> pieces;
    const std::size_t end = std::min(names_.size(), next_ + std::min(most, kAnnouncementsPerWrite));
    std::size_t count = 0;
    for (std::size_t i = next_; i < end; ++i) {
      pieces[count++] = lines::kAnnouncement;
      pieces[count++] = names_[i];
      pieces[count++] = lines::kEnd;
    }
    console_.write(std::span<const std::string_view>(pieces.data(), count));
    next_ = end;
    queue_.announced(next_);
    reports_.flush();
  }

 private:
  Console& console_;
  Reports& reports_;
  const std::vector<std::string>& names_;
  LaunchQueue& queue_;
  std::size_t next_ = 0;
};

/// The launch proper, from the first announcement to the last start, on
/// the main thread; see the head of this file for how work is shared.
class LaunchSequence {
 public:
  LaunchSequence(Console& console, Reports& reports, const std::vector<std::string>& names,
                 Supervisor& supervisor, std::optional<Worker>& reaper, const ChildSetup& setup,
                 LaunchSignals& signals)
      : reports_(reports),
        supervisor_(supervisor),
        reaper_(reaper),
        queue_(names),
        shared_{reports, setup, supervisor, queue_},
        ownSpawner_(setup),
        ownStarter_(ownSpawner_, supervisor, reports),
        pool_(startingThreadsFor(names.size())),
        announcer_(console, reports, names, queue_),
        signals_(signals) {
    ownStarter_.reapWhenRefused(true);  // until a reaper runs
  }

  /// The first program is started before anything else is set up, so that
  /// neither a thread's creation nor its first wake-up delays it.
  void startFirst() {
    if (announcer_.done()) {
      return;
    }
    announcer_.announce(1);
    if (const std::string* first = queue_.tryTake()) {
      executeService(*first, ownStarter_);
    }
    // The child is often still loading its program on this CPU: let it run
    // before this thread announces the rest and makes threads.
    sched_yield();
  }

  /// Every other announcement, with starting threads added as names wait.
  void announceTheRest() {
    while (!announcer_.done()) {
      announcer_.announce(kAnnouncementsPerWrite);
      addStarter();
    }
  }

  /// Starts what no starting thread has taken, then waits for the threads,
  /// and then starts alone what they handed back or left.
  void startTheRest() {
    for (;;) {
      if (addStarter()) {
        continue;
      }
      const std::string* name = queue_.tryTake();
      if (name == nullptr) {
        break;
      }
      const Refusal refusal = pool_.empty() ? Refusal::Report : Refusal::HandBack;
      if (!executeService(*name, ownStarter_, refusal)) {
        queue_.handBack(name);
        break;
      }
    }
    pool_.join();
    signals_.threadsJoined();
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
    }
  }

 private:
  // A thread is worth its creation only while names wait for a starter;
  // with one left, this thread starts it sooner itself. The reaper comes
  // just before the first starting thread, tried once: under a process
  // limit a thread that reaps is worth more than one more that starts, and
  // a list this thread starts alone is reaped once it is through.
  bool addStarter() {
    if (queue_.waiting() < 2 || queue_.anyHandedBack()) {
      return false;
    }
    if (!reaperTried_) {
      reaperTried_ = true;
      supervisor_.expectReaper(true);
      signals_.beforeThreads();
      // It outlives this sequence: it holds what it needs itself.
      reaper_ = Worker::start(
          [&supervisor = supervisor_, &reports = reports_] { reapEnds(supervisor, reports); });
      supervisor_.expectReaper(reaper_.has_value());
      ownStarter_.reapWhenRefused(!reaper_);
    }
    // Without a reaper, the main thread starts alone and reaps for itself.
    return reaper_ && pool_.grow(shared_);
  }

  Reports& reports_;
  Supervisor& supervisor_;
  std::optional<Worker>& reaper_;
  LaunchQueue queue_;
  const Launch shared_;
  Spawner ownSpawner_;
  ServiceStarter ownStarter_;
  StartingPool pool_;
  Announcer announcer_;
  LaunchSignals& signals_;
  bool reaperTried_ = false;
};

}  // namespace

int runLauncher(Console& console, char* const* environment) {
  // Before the first write: a file-size limit must not kill us over it.
  const SignalPlan signals = prepareSignals();
  prepareProcess();
  console.write({lines::kStartBanner});

  const std::vector<std::string> names = loadManifest();
  Supervisor supervisor(names.size());
  Reports reports(console, names.size());
  std::optional<Worker> reaper;
  {
    LaunchSignals launchSignals(signals);
    const ChildSetup setup(environment, signals);
    LaunchSequence launch(console, reports, names, supervisor, reaper, setup, launchSignals);
    launch.startFirst();
    launch.announceTheRest();
    console.write({lines::kRunningBanner});
    launch.startTheRest();
  }  // every start is over: the null device is closed, and signals are handled as before

  supervisor.closeLaunch();
  if (reaper) {
    reports.writeUntilClosed();
    reaper->join();
  } else {
    reports.flush();
    reapAndReportEnds(supervisor, reports);
  }
  const int signal = receivedSignal();
  return signal != 0 ? 128 + signal : 0;
}

}  // namespace velmor
