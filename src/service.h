#pragma once

#include <string>
#include <string_view>

#include "supervisor.h"

namespace velmor {

class Reports;
class Signals;
class Spawner;

/// What a start refused for want of a process does when no ended child of
/// ours holds the slot it needs.
enum class Refusal {
  Report,    ///< the run fails: live programs hold the limit
  HandBack,  ///< other starting threads of ours may hold it: left to the caller
};

/// What one starting thread needs to run services, and the start it has in
/// flight.
class ServiceStarter {
 public:
  ServiceStarter(Spawner& spawner, Supervisor& supervisor, Reports& reports,
                 Signals& signals) noexcept;
  ServiceStarter(const ServiceStarter&) = delete;
  ServiceStarter& operator=(const ServiceStarter&) = delete;

 private:
  friend bool executeService(std::string_view name, ServiceStarter& starter, Refusal refusal);

  Spawner& spawner_;
  Supervisor& supervisor_;
  Reports& reports_;
  Signals& signals_;
  Supervisor::Start start_;
  // Where program paths are built, with room made once for any name the
  // system can run: off the thread's stack, which for the main thread may
  // be as small as the system lets a tool run with, and off the heap at
  // start time, which under an address-space limit may have nothing left.
  std::string path_;
};

/// Starts the program of service `name` and hands it to the supervisor,
/// which reports how it ends; a failure to start is reported here. A start
/// refused a process, or a record, while ended children of ours hold them
/// is made again once they are reaped. Returns false only with
/// Refusal::HandBack, when the start was refused a process and nothing was
/// reported: the caller starts the service again once its own threads have
/// given their slots back. `name` must outlive the supervisor.
bool executeService(std::string_view name, ServiceStarter& starter,
                    Refusal refusal = Refusal::Report);

}  // namespace velmor
