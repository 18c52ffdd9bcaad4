#pragma once

#include <string_view>

#include "supervisor.h"

namespace velmor {

class Console;
class Spawner;

/// What one starting thread needs to run services, and the start it has in
/// flight.
class ServiceStarter {
 public:
  ServiceStarter(Spawner& spawner, Supervisor& supervisor, Console& console)
      : spawner_(spawner), supervisor_(supervisor), console_(console) {}
  ServiceStarter(const ServiceStarter&) = delete;
  ServiceStarter& operator=(const ServiceStarter&) = delete;

 private:
  friend void executeService(std::string_view name, ServiceStarter& starter);

  Spawner& spawner_;
  Supervisor& supervisor_;
  Console& console_;
  Supervisor::Start start_;
};

/// Starts the program of service `name` and hands it to the supervisor,
/// which reports how it ends; a failure to start is reported here at once,
/// and so is an end the reaper saw before the run was recorded. `name` must
/// outlive the supervisor.
void executeService(std::string_view name, ServiceStarter& starter);

/// Writes the failure line of a run that did not succeed; nothing otherwise.
void reportOutcome(Console& console, std::string_view name, const RunOutcome& outcome);

}  // namespace velmor
