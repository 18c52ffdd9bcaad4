#include "service.h"

#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "console_lines.h"
#include "reports.h"
#include "spawner.h"

namespace velmor {
namespace {

// Room for the program path of any name the system can run; a longer path
// fails with ENAMETOOLONG and is given more room only to be tried.
constexpr std::size_t kPathRoom = 4096 + 256;

}  // namespace

ServiceStarter::ServiceStarter(Spawner& spawner, Supervisor& supervisor, Reports& reports) noexcept
    : spawner_(spawner), supervisor_(supervisor), reports_(reports) {
  try {
    path_.reserve(kPathRoom);
  } catch (const std::bad_alloc&) {
    // Each start then asks for the room it needs, and fails for want of it.
  }
}

namespace {

// After a start refused a process: whether ended children of ours held
// slots and have been reaped since, by the reaper or, where none runs, here.
bool slotsFreed(Supervisor& supervisor, const Supervisor::Start& start, Reports& reports,
                bool reapsItself) {
  if (supervisor.awaitReaping(start)) {
    return true;
  }
  return reapsItself && supervisor.reapEnded([&reports](const Supervisor::Finished& finished) {
    reports.post(finished.name, finished.outcome);
  });
}

}  // namespace

bool executeService(std::string_view name, ServiceStarter& starter, Refusal refusal) {
  Reports& reports = starter.reports_;
  // A NUL would silently cut the path short and start some other program.
  if (name.find('\0') != std::string_view::npos) {
    reports.report(name, RunOutcome::startFailed(EINVAL));
    return true;
  }

  try {
    starter.path_.assign(lines::kProgramDirectory).append(name);
  } catch (const std::bad_alloc&) {
    reports.report(name, RunOutcome::startFailed(ENOMEM));
    return true;
  }
  const char* path = starter.path_.c_str();

  Supervisor& supervisor = starter.supervisor_;
  Spawner::Result started;
  std::optional<RunOutcome> ended;
  do {
    if (!supervisor.beginStart(starter.start_, starter.spawner_.publishesPidEarly())) {
      reports.report(name, RunOutcome::startFailed(ENOMEM));  // no record left
      return true;
    }
    started = starter.spawner_.start(path, starter.start_.childPidSlot());
    ended = supervisor.finishStart(starter.start_, started.pid, name, started.error != 0);
    // Refused a process while our own ended children still hold some: made
    // again once they are reaped. Refused a descriptor by a start that
    // needs one: made again, as a start of its own, one way that needs none.
  } while (started.pid < 0 &&
           ((started.error == EAGAIN &&
             slotsFreed(supervisor, starter.start_, reports, starter.reapsItself_)) ||
            ((started.error == EMFILE || started.error == ENFILE) &&
             starter.spawner_.startNextWithoutDescriptor())));
  if (started.pid < 0 && started.error == EAGAIN && refusal == Refusal::HandBack) {
    return false;
  }
  if (started.error != 0) {
    reports.report(name, RunOutcome::startFailed(started.error));
  } else if (ended) {
    // It ended before it could be recorded: the reaper left it to us.
    reports.report(name, *ended);
  } else {
    reports.flush();  // what the reaper posted meanwhile
  }
  return true;
}

}  // namespace velmor
