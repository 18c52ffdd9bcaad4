#pragma once

#include <string>
#include <string_view>

#include "supervisor.h"

namespace velmor {

class Spawner;
struct Supervision;

/// What a start refused a process or a record does once a reaper pass has
/// freed nothing.
enum class Refusal {
  Report,    ///< the run fails: live services hold every one. Only for the
             ///< thread that writes the console, alone in starting.
  HandBack,  ///< other starting threads of ours may hold them: left to the caller
};

/// How a start left a service.
enum class StartResult {
  Running,     ///< its program runs; the supervisor reports how it ends
  Reported,    ///< it failed to start, and its line has been posted or written
  HandedBack,  ///< refused with Refusal::HandBack: nothing was reported
};

/// What one starting thread needs to run services, and the start it has in
/// flight.
class ServiceStarter {
 public:
  ServiceStarter(Spawner& spawner, Supervision& supervision) noexcept;
  ServiceStarter(const ServiceStarter&) = delete;
  ServiceStarter& operator=(const ServiceStarter&) = delete;

  /// Starts the program of service `name` and hands it to the supervisor,
  /// which reports how it ends; a failure to start is reported here.
  ///
  /// One rule for a start refused a process (EAGAIN) or a record: it waits
  /// for a whole reaper pass, and is made again if that freed anything;
  /// otherwise it is handed back (Refusal::HandBack), or, for a caller
  /// alone in starting, made again once the lines that hold records are
  /// written or the reaper thread's slot is given up, and only then
  /// reported as failed. `name` must outlive the supervisor.
  StartResult start(std::string_view name, Refusal refusal = Refusal::Report);

 private:
  /// The program path of `name`, in room of this starter's own: a short
  /// one needs no memory at start time, which under a memory limit may
  /// have nothing left (and a thread's first allocation may cost it an
  /// arena of its own). Throws std::bad_alloc.
  const char* pathOf(std::string_view name);

  Spawner& spawner_;
  Supervision& supervision_;
  Supervisor::Start start_;
  char shortPath_[256];
  std::string longPath_;
};

}  // namespace velmor
