#pragma once

#include <string>
#include <string_view>

#include "supervisor.h"

namespace velmor {

class Console;
class Spawner;

/// What one starting thread needs to run services, and the start it has in
/// flight.
class ServiceStarter {
 public:
  ServiceStarter(Spawner& spawner, Supervisor& supervisor, Console& console) noexcept;
  ServiceStarter(const ServiceStarter&) = delete;
  ServiceStarter& operator=(const ServiceStarter&) = delete;

 private:
  friend void executeService(std::string_view name, ServiceStarter& starter);

  Spawner& spawner_;
  Supervisor& supervisor_;
  Console& console_;
  Supervisor::Start start_;
  // Where program paths are built, with room made once for any name the
  // system can run: off the thread's stack, which for the main thread may
  // be as small as the system lets a tool run with, and off the heap at
  // start time, which under an address-space limit may have nothing left.
  std::string path_;
};

/// Starts the program of service `name` and hands it to the supervisor,
/// which reports how it ends; a failure to start is reported here at once,
/// and so is an end the reaper saw before the run was recorded. `name` must
/// outlive the supervisor.
void executeService(std::string_view name, ServiceStarter& starter);

/// Writes the failure line of a run that did not succeed; nothing otherwise.
void reportOutcome(Console& console, std::string_view name, const RunOutcome& outcome);

}  // namespace velmor
