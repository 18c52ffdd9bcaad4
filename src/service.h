#pragma once

#include <string>
#include <string_view>

#include "supervisor.h"

namespace velmor {

class Reports;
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
  ServiceStarter(Spawner& spawner, Supervisor& supervisor, Reports& reports) noexcept;
  ServiceStarter(const ServiceStarter&) = delete;
  ServiceStarter& operator=(const ServiceStarter&) = delete;

  /// Whether this thread reaps our ended children itself when a start is
  /// refused a process: for the one starting thread while no thread reaps.
  void reapWhenRefused(bool reap) { reapsItself_ = reap; }

 private:
  friend bool executeService(std::string_view name, ServiceStarter& starter, Refusal refusal);

  Spawner& spawner_;
  Supervisor& supervisor_;
  Reports& reports_;
  Supervisor::Start start_;
  bool reapsItself_ = false;
  // Where program paths are built, with room made once for any name the
  // system can run: off the thread's stack, which for the main thread may
  // be as small as the system lets a tool run with, and off the heap at
  // start time, which under an address-space limit may have nothing left.
  std::string path_;
};

/// Starts the program of service `name` and hands it to the supervisor,
/// which reports how it ends; a failure to start is reported here at once,
/// and so is an end the reaper saw before the run was recorded. A start
/// refused a process while ended children of ours hold slots is made again
/// once they are reaped. Returns false only with Refusal::HandBack, when the
/// start was refused and nothing was reported: the caller starts the
/// service again once its own threads have given their slots back. `name`
/// must outlive the supervisor.
bool executeService(std::string_view name, ServiceStarter& starter,
                    Refusal refusal = Refusal::Report);

}  // namespace velmor
