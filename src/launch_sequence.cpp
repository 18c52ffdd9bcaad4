#include "launch_sequence.h"

#include <limits.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "console.h"
#include "console_lines.h"
#include "platform.h"
#include "reaper.h"
#include "service.h"
#include "spawner.h"
#include "worker.h"

namespace velmor {

namespace {

// Starting threads beside the main one and the reaper: one a core the
// launcher may use. Those two mostly wait, so one core fewer would cost a
// two-core machine a quarter of its starts' speed.
std::size_t startingThreadsFor(std::size_t services) {
  return std::min({platform::usableCores(), kMaxStartingThreads, services});
}

}  // namespace

LaunchSequence::LaunchSequence(Console& console, const std::vector<std::string>& names,
                               const ChildSetup& setup, Supervision& supervision) noexcept
    : console_(console),
      names_(names),
      setup_(setup),
      supervision_(supervision),
      queue_(names),
      pool_(startingThreadsFor(names.size()), queue_, setup, supervision) {}

void LaunchSequence::run() noexcept {
  if (names_.empty()) {
    launch();
    return;
  }
  // The first line alone, and the first program started before anything
  // else, so that neither a thread's creation nor a batch of announcements
  // delays it.
  announce(1);
  if (!canLeaveStartsInFlight()) {
    // A start this thread could not leave (vfork) would hold every line
    // should its exec be slow: the first starting thread makes it. How
    // starts are made is settled first, so that no start needs a pipe to
    // find out (making one waits for every vfork under way, a slow one
    // too), and so that this thread makes no probe of its own later, while
    // a service may run and it owns the signals. The yield lets the new
    // thread run on this CPU at once.
    settleStartMode();
    pool_.grow();
    ::sched_yield();
    launch();
    return;
  }
  Spawner spawner(setup_);
  ServiceStarter starter(spawner, supervision_);
  const std::string* first = queue_.tryTake();
  const StartResult started = starter.start(*first, Refusal::HandBack, Spawner::Wait::Briefly);
  if (started == StartResult::HandedBack) {
    queue_.handBack(first);
  }
  if (started != StartResult::InFlight) {
    // The child is often still loading its program on this CPU: let it run
    // before this thread announces the rest and makes threads.
    ::sched_yield();
    launch();
    return;
  }
  // Its exec is slow (a program on a file system that does not answer):
  // the rest of the run goes on on a thread of its own, lines written after
  // the launch included, while this one, whose memory the child shares,
  // waits for it. Then this thread takes the run back as soon as the
  // launch is over, so that a signal sent to it alone is taken. The
  // starts that may be reported refused are this thread's: while it waits,
  // it holds a process slot that no live service holds.
  std::optional<Worker> rest = Worker::start([this] {
    launch(LastStarts::LeftToTheMainThread);
    supervision_.reaper.finish(&firstSettled_);
  });
  starter.finishInFlight();
  if (!rest) {
    launch();  // no thread to be had: the rest after it, here
    return;
  }
  firstSettled_.store(true);
  supervision_.signals.wake();
  rest.reset();  // joined: its reaper's role is this thread's now
  supervision_.signals.handOver(::pthread_self());
  endLaunch();
}

void LaunchSequence::launch(LastStarts lastStarts) noexcept {
  const bool startsHere = lastStarts == LastStarts::Here;
  Reaper& reaper = supervision_.reaper;
  // The reaper's role is this thread's until the reaper thread exists.
  supervision_.signals.handOver(::pthread_self());
  if (!names_.empty()) {
    // Settled before any other starting thread exists, where the first
    // start has not settled it.
    settleStartMode();
    if (!reaper.startThread()) {
      // No reaper thread: this thread reaps, and starts alone, each name
      // as soon as it is announced.
      queue_.stopThreads();
      pool_.join();
      if (startsHere) {
        startTheRest();
      }
    }
  }
  while (announced_ != names_.size()) {
    reaper.awaitConsole();
    announce(Console::kMaxPieces);
    writeLines();
    if (reaper.threaded()) {
      addStarters();
    } else if (startsHere) {
      startTheRest();
    }
  }
  reaper.awaitConsole();
  console_.write({lines::kRunningBanner});
  awaitStarters();
  if (startsHere) {
    endLaunch();
  }
}

void LaunchSequence::endLaunch() noexcept {
  startTheRest();
  supervision_.supervisor.closeLaunch();
}

void LaunchSequence::announce(std::size_t most) noexcept {
  constexpr std::size_t kPerWrite = Console::kMaxPieces / 3;
  std::array<std::string_view, kPerWrite * 3> pieces;
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::size_t end = announced_;
  while (end < names_.size() && end - announced_ < std::min(most, kPerWrite)) {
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
  announced_ = end;
  queue_.announced(announced_);
}

void LaunchSequence::writeLines() noexcept {
  while (supervision_.reports.pending()) {
    supervision_.reaper.awaitConsole();
    supervision_.reports.writeOne();
  }
}

void LaunchSequence::addStarters() noexcept {
  while (queue_.waiting() != 0 && pool_.grow()) {
  }
}

void LaunchSequence::awaitStarters() noexcept {
  Reports& reports = supervision_.reports;
  for (;;) {
    const std::uint64_t seen = reports.changes();
    writeLines();
    if (pool_.running() == 0) {
      break;
    }
    reports.awaitChange(seen);
  }
  pool_.join();
}

void LaunchSequence::startTheRest() noexcept {
  Spawner spawner(setup_);
  ServiceStarter starter(spawner, supervision_);
  // Every slot the starting threads held is free now.
  for (;;) {
    const std::string* name = queue_.takeHandedBack();
    if (name == nullptr) {
      name = queue_.tryTake();
    }
    if (name == nullptr) {
      break;
    }
    starter.start(*name, Refusal::Report);
    writeLines();
  }
}

}  // namespace velmor
