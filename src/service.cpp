#include "service.h"

#include <cerrno>
#include <new>
#include <string>

#include "console_lines.h"
#include "reports.h"
#include "signals.h"
#include "spawner.h"

namespace velmor {

ServiceStarter::ServiceStarter(Spawner& spawner, Supervisor& supervisor, Reports& reports,
                               Signals& signals) noexcept
    : spawner_(spawner), supervisor_(supervisor), reports_(reports), signals_(signals) {}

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

bool executeService(std::string_view name, ServiceStarter& starter, Refusal refusal) {
  Reports& reports = starter.reports_;
  // A NUL would silently cut the path short and start some other program.
  if (name.find('\0') != std::string_view::npos) {
    reports.post(name, RunOutcome::startFailed(EINVAL));
    return true;
  }
  const char* path = nullptr;
  try {
    path = starter.pathOf(name);
  } catch (const std::bad_alloc&) {
    if (refusal == Refusal::HandBack) {
      return false;  // another thread may have the memory this one lacks
    }
    reports.post(name, RunOutcome::startFailed(ENOMEM));
    return true;
  }

  Supervisor& supervisor = starter.supervisor_;
  Supervisor::Start& start = starter.start_;
  Spawner::Result started;
  for (;;) {
    if (!supervisor.beginStart(start)) {
      if (supervisor.awaitReaping(start, Supervisor::Want::Record)) {
        continue;
      }
      reports.post(name, RunOutcome::startFailed(ENOMEM));  // no record left
      return true;
    }
    starter.signals_.openSection();
    started = starter.spawner_.start(path);
    starter.signals_.closeSection(started.error == 0 ? started.pid : -1);
    supervisor.finishStart(start, started.pid, name, started.error != 0, started.maybeReapedChild);
    // Refused a process while our own ended children still hold some: made
    // again once they are reaped. Refused what the system's own spawn call
    // needs: made again, as a start of its own, a way that needs less.
    if (started.pid < 0 &&
        ((started.error == EAGAIN && supervisor.awaitReaping(start, Supervisor::Want::Process)) ||
         starter.spawner_.startNextAnotherWay(started.error))) {
      continue;
    }
    break;
  }
  if (started.pid < 0 && started.error == EAGAIN && refusal == Refusal::HandBack) {
    return false;
  }
  if (started.error != 0) {
    reports.post(name, RunOutcome::startFailed(started.error));
  }
  return true;
}

}  // namespace velmor
