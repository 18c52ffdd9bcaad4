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

namespace {

/// One start in flight: the run's record and, while its child is being
/// made, the signal section, opened and closed in the one order the
/// invariants need. The record is taken first and given back or handed to
/// the supervisor last, after the section has closed: the starter sends
/// the child what the section owes it, and only then may the reaper reap
/// it (see Signals and Supervisor).
class StartInFlight {
 public:
  StartInFlight(Supervisor& supervisor, Supervisor::Start& start) noexcept
      : supervisor_(supervisor), start_(start), recorded_(supervisor.beginStart(start)) {}
  ~StartInFlight() {
    if (recorded_) {
      supervisor_.giveBack(start_);
    }
  }
  StartInFlight(const StartInFlight&) = delete;
  StartInFlight& operator=(const StartInFlight&) = delete;

  /// Whether a record was had: without one, nothing is started.
  [[nodiscard]] bool recorded() const noexcept { return recorded_; }

  /// Makes the child of `path` with `spawner`, inside the signal section.
  [[nodiscard]] Spawner::Result spawn(Signals& signals, Spawner& spawner,
                                      const char* path) const noexcept {
    signals.openSection();
    const Spawner::Result result = spawner.start(path);
    signals.closeSection(result.running() ? result.pid : -1);
    return result;
  }

  /// Hands what the start made to the supervisor, which records its child
  /// or posts its failure.
  void finish(const Spawner::Result& result, std::string_view name) noexcept {
    recorded_ = false;
    supervisor_.finishStart(start_, result, name);
  }

 private:
  Supervisor& supervisor_;
  Supervisor::Start& start_;
  bool recorded_;
};

}  // namespace

ServiceStarter::ServiceStarter(Spawner& spawner, Supervision& supervision) noexcept
    : spawner_(spawner), supervision_(supervision) {}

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

StartResult ServiceStarter::start(std::string_view name, Refusal refusal) {
  Supervisor& supervisor = supervision_.supervisor;
  for (;;) {
    const Supervisor::Freed before = supervisor.freed();
    int refused = ENOMEM;  // no record, or no memory for the path; or EAGAIN
    {
      StartInFlight attempt(supervisor, start_);
      if (attempt.recorded()) {
        const char* path = nullptr;
        try {
          path = pathOf(name);
        } catch (const std::bad_alloc&) {
          // Another thread may have the memory this one lacks.
        }
        // A NUL would silently cut the path short and start some other
        // program.
        const Spawner::Result result =
            name.find('\0') != std::string_view::npos ? Spawner::Result{-1, EINVAL}
            : path == nullptr                         ? Spawner::Result{-1, 0}
                              : attempt.spawn(supervision_.signals, spawner_, path);
        if (result.pid > 0 || (result.error != 0 && result.error != EAGAIN)) {
          attempt.finish(result, name);
          return result.running() ? StartResult::Running : StartResult::Reported;
        }
        if (result.error == EAGAIN) {
          refused = EAGAIN;
        }
      }
    }  // the record, if any, is given back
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

}  // namespace velmor
