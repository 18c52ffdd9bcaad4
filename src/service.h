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
  /// The program path of `name`, in room of this starter's own: a short
  /// one needs no memory at start time, which under a memory limit may
  /// have nothing left (and a thread's first allocation may cost it an
  /// arena of its own). Throws std::bad_alloc.
  const char* pathOf(std::string_view name);

  Supervisor::Start start_;
  char shortPath_[256];
  std::string longPath_;
};

/// Starts the program of service `name` and hands it to the supervisor,
/// which reports how it ends; a failure to start is reported here. A start
/// refused a process, or a record, while ended children of ours hold them
/// is made again once they are reaped. Returns false only with
/// Refusal::HandBack, when the start was refused a process (or this thread
/// memory for a long path) and nothing was reported: the caller starts the
/// service again once its own threads have given their slots back. `name`
/// must outlive the supervisor.
bool executeService(std::string_view name, ServiceStarter& starter,
                    Refusal refusal = Refusal::Report);

}  // namespace velmor
