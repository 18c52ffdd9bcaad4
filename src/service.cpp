#include "service.h"

#include <cerrno>
#include <new>
#include <string>

#include "console_lines.h"
#include "reaper.h"
#include "reports.h"
#include "signals.h"
#include "spawner.h"

namespace velmor {

StartInFlight::StartInFlight(Supervision& supervision, Supervisor::Start& start,
                             Spawner& spawner) noexcept
    : supervision_(supervision),
      start_(start),
      spawner_(spawner),
      recorded_(supervision.supervisor.beginStart(start)) {}

StartInFlight::~StartInFlight() {
  if (recorded_) {
    supervision_.supervisor.giveBack(start_);
  }
}

Spawner::Result StartInFlight::spawn(const char* path, Spawner::Wait wait) noexcept {
  supervision_.signals.openSection();
  made_ = spawner_.start(path, wait);
  if (!made_.inFlight) {
    supervision_.signals.closeSection(made_.running() ? made_.pid : -1);
  }
  return made_;
}

Spawner::Result StartInFlight::settle() noexcept {
  made_ = spawner_.finish(made_);
  supervision_.signals.closeSection(made_.running() ? made_.pid : -1);
  return made_;
}

void StartInFlight::finish(const Spawner::Result& result, std::string_view name) noexcept {
  recorded_ = false;
  supervision_.supervisor.finishStart(start_, result, name);
}

ServiceStarter::ServiceStarter(Spawner& spawner, Supervision& supervision) noexcept
    : spawner_(spawner), supervision_(supervision) {}

ServiceStarter::~ServiceStarter() = default;

const char* ServiceStarter::pathOf(std::string_view name) {
  const std::string_view directory = lines::kProgramDirectory;
  if (directory.size() + name.size() < sizeof shortPath_) {
    directory.copy(shortPath_, directory.size());
    name.copy(shortPath_ + directory.size(), name.size());
    shortPath_[directory.size() + name.size()] = '\0';
    return shortPath_;
  }
  longPath_.assign(directory).append(name);
  return longPath_.c_str();
}

StartResult ServiceStarter::start(std::string_view name, Refusal refusal, Spawner::Wait wait) {
  Supervisor& supervisor = supervision_.supervisor;
  inFlightName_ = name;
  for (;;) {
    const Supervisor::Freed before = supervisor.freed();
    int refused = ENOMEM;  // no record, or no memory for the path; or EAGAIN
    attempt_.emplace(supervision_, start_, spawner_);
    if (attempt_->recorded()) {
      const char* path = nullptr;
      try {
        path = pathOf(name);
      } catch (const std::bad_alloc&) {
        // Another thread may have the memory this one lacks.
      }
      // A NUL would silently cut the path short and start some other
      // program.
      const Spawner::Result result = name.find('\0') != std::string_view::npos
                                         ? Spawner::Result{-1, EINVAL}
                                     : path == nullptr ? Spawner::Result{-1, 0}
                                                       : attempt_->spawn(path, wait);
      if (result.inFlight) {
        return StartResult::InFlight;
      }
      if (result.pid > 0 || (result.error != 0 && result.error != EAGAIN)) {
        return finished(result);
      }
      if (result.error == EAGAIN) {
        refused = EAGAIN;
      }
    }
    attempt_.reset();  // the record, if any, is given back
    // Refused a process or a record: what our own ended children hold is
    // freed by a reaper pass.
    supervision_.reaper.awaitPass();
    const Supervisor::Freed now = supervisor.freed();
    if (refused == EAGAIN ? now.processes != before.processes : now.records != before.records) {
      continue;
    }
    if (refusal == Refusal::HandBack) {
      return StartResult::HandedBack;
    }
    // Alone in starting, and the console's writer: records held by starts
    // still in flight are freed as they end, those held by lines not yet
    // written by writing them, and the slot the reaper thread holds by this
    // thread taking its role.
    if (supervisor.awaitStartsInFlight() || supervision_.reports.writePending() != 0 ||
        (refused == EAGAIN && supervision_.reaper.endThread())) {
      continue;
    }
    supervision_.reports.writeNow(name, RunOutcome::startFailed(refused));
    return StartResult::Reported;
  }
}

StartResult ServiceStarter::finishInFlight() { return finished(attempt_->settle()); }

StartResult ServiceStarter::finished(const Spawner::Result& result) {
  attempt_->finish(result, inFlightName_);
  attempt_.reset();
  return result.running() ? StartResult::Running : StartResult::Reported;
}

}  // namespace velmor
