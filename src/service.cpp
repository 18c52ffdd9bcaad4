#include "service.h"

#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "console.h"
#include "console_lines.h"
#include "spawner.h"

namespace velmor {
namespace {

// Room for the program path of any name the system can run; a longer path
// fails with ENAMETOOLONG and is given more room only to be tried.
constexpr std::size_t kPathRoom = 4096 + 256;

}  // namespace

ServiceStarter::ServiceStarter(Spawner& spawner, Supervisor& supervisor, Console& console) noexcept
    : spawner_(spawner), supervisor_(supervisor), console_(console) {
  try {
    path_.reserve(kPathRoom);
  } catch (const std::bad_alloc&) {
    // Each start then asks for the room it needs, and fails for want of it.
  }
}

void reportOutcome(Console& console, std::string_view name, const RunOutcome& outcome) {
  if (outcome.succeeded()) {
    return;  // no line, and no turn at the console's lock
  }
  const FailureLine line(name, outcome);
  console.write(line.pieces());
}

void executeService(std::string_view name, ServiceStarter& starter) {
  // A NUL would silently cut the path short and start some other program.
  if (name.find('\0') != std::string_view::npos) {
    reportOutcome(starter.console_, name, RunOutcome::startFailed(EINVAL));
    return;
  }

  try {
    starter.path_.assign(lines::kProgramDirectory).append(name);
  } catch (const std::bad_alloc&) {
    reportOutcome(starter.console_, name, RunOutcome::startFailed(ENOMEM));
    return;
  }
  const char* path = starter.path_.c_str();

  Spawner::Result started;
  std::optional<RunOutcome> ended;
  do {
    if (!starter.supervisor_.beginStart(starter.start_, starter.spawner_.publishesPidEarly())) {
      reportOutcome(starter.console_, name, RunOutcome::startFailed(ENOMEM));
      return;
    }
    started = starter.spawner_.start(path, starter.start_.childPidSlot());
    ended = starter.supervisor_.finishStart(starter.start_, started.pid, name, started.error != 0);
    // Refused a process while our own ended children still hold some: made
    // again once the reaper has freed one.
  } while (started.pid < 0 && started.error == EAGAIN &&
           starter.supervisor_.awaitReaping(starter.start_));
  if (started.error != 0) {
    reportOutcome(starter.console_, name, RunOutcome::startFailed(started.error));
  } else if (ended) {
    // It ended before it could be recorded: the reaper left it to us.
    reportOutcome(starter.console_, name, *ended);
  }
}

}  // namespace velmor
