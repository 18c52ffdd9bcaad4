#include "service.h"

#include <cerrno>
#include <new>

namespace velmor {

void reportOutcome(Console& console, std::string& scratch, std::string_view name,
                   const RunOutcome& outcome, std::string_view programPath) {
  try {
    if (const auto text = failureText(outcome, programPath)) {
      console.writeLine(scratch, "Error executing service ", name, ": ", *text);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory for a few dozen bytes: nothing sensible is left to say.
  }
}

void executeService(std::string name, ServiceRunner& runner) {
  try {
    runner.path.assign(kServiceDirectory);
    runner.path.append(name);
  } catch (const std::bad_alloc&) {
    reportOutcome(runner.console, runner.message, name, RunOutcome::startFailed(ENOMEM),
                  kServiceDirectory);
    return;
  }

  // A NUL would silently cut the path short and start some other program.
  if (name.find('\0') != std::string::npos) {
    reportOutcome(runner.console, runner.message, name, RunOutcome::startFailed(EINVAL),
                  runner.path);
    return;
  }

  runner.supervisor.beginStart(runner.start);
  const Spawner::Result started =
      runner.spawner.start(runner.path.c_str(), runner.start.childPidSlot());
  if (started.error == 0) {
    runner.supervisor.finishStart(runner.start, started.pid, std::move(name), false);
    return;
  }
  runner.supervisor.finishStart(runner.start, started.pid, {}, true);
  reportOutcome(runner.console, runner.message, name, RunOutcome::startFailed(started.error),
                runner.path);
}

}  // namespace velmor
