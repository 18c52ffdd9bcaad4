#include "launch_sequence.h"

#include <limits.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "console.h"
#include "console_lines.h"
#include "platform.h"
#include "reaper.h"
#include "service.h"
#include "spawner.h"

namespace velmor {

LaunchSequence::LaunchSequence(Console& console, const std::vector<std::string>& names,
                               const ChildSetup& setup, Supervision& supervision) noexcept
    : console_(console),
      names_(names),
      setup_(setup),
      supervision_(supervision),
      queue_(names),
      pool_(std::min(platform::usableCores(), names.size()), queue_, setup, supervision) {}

void LaunchSequence::run() noexcept {
  Reaper& reaper = supervision_.reaper;
  if (!names_.empty()) {
    // The first starting thread before anything else, and the first line
    // alone, so that neither the reaper thread's creation nor a batch of
    // announcements delays the first start; the yield lets the new thread
    // run on this CPU at once. The way starts are made is settled while
    // that start is under way, before any other starting thread exists.
    pool_.grow();
    announce(1);
    ::sched_yield();
    settleStartMode();
    if (!reaper.startThread()) {
      // No reaper thread: this thread reaps, and starts alone, each name
      // as soon as it is announced.
      queue_.stopThreads();
      pool_.join();
      startTheRest();
    }
  }
  while (announced_ != names_.size()) {
    reaper.awaitConsole();
    announce(Console::kMaxPieces);
    writeLines();
    if (reaper.threaded()) {
      addStarters();
    } else {
      startTheRest();
    }
  }
  reaper.awaitConsole();
  console_.write({lines::kRunningBanner});
  awaitStarters();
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
