#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "spawner.h"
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
  InFlight,    ///< its child's exec is not over yet: finishInFlight() tells
};

/// One start in flight: the run's record and, while its child is being
/// made, the signal section, opened and closed in the one order the
/// invariants need. The record is taken first and given back or handed to
/// the supervisor last, after the section has closed: the starter sends
/// the child what the section owes it, and only then may the reaper reap
/// it (see Signals and Supervisor).
class StartInFlight {
 public:
  StartInFlight(Supervision& supervision, Supervisor::Start& start, Spawner& spawner) noexcept;
  ~StartInFlight();
  StartInFlight(const StartInFlight&) = delete;
  StartInFlight& operator=(const StartInFlight&) = delete;

  /// Whether a record was had: without one, nothing is started.
  [[nodiscard]] bool recorded() const noexcept { return recorded_; }

  /// Makes the child of `path` inside the signal section, which stays open
  /// while the start is left in flight.
  [[nodiscard]] Spawner::Result spawn(const char* path, Spawner::Wait wait) noexcept;

  /// For a start left in flight: waits for its child's exec, and closes the
  /// section.
  [[nodiscard]] Spawner::Result settle() noexcept;

  /// Hands what the start made to the supervisor, which records its child
  /// or posts its failure; the record is the supervisor's from then on.
  void finish(const Spawner::Result& result, std::string_view name) noexcept;

 private:
  Supervision& supervision_;
  Supervisor::Start& start_;
  Spawner& spawner_;
  bool recorded_;
  Spawner::Result made_;
};

/// What one starting thread needs to run services, and the start it has in
/// flight.
class ServiceStarter {
 public:
  ServiceStarter(Spawner& spawner, Supervision& supervision) noexcept;
  ~ServiceStarter();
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
  ///
  /// With Spawner::Wait::Briefly a start whose child's exec takes a while
  /// is left in flight (StartResult::InFlight), its record and signal
  /// section held, until finishInFlight().
  StartResult start(std::string_view name, Refusal refusal = Refusal::Report,
                    Spawner::Wait wait = Spawner::Wait::ForExec);

  /// Waits for the start left in flight, and hands it to the supervisor.
  StartResult finishInFlight();

 private:
  /// The program path of `name`, in room of this starter's own: a short
  /// one needs no memory at start time, which under a memory limit may
  /// have nothing left (and a thread's first allocation may cost it an
  /// arena of its own). Throws std::bad_alloc.
  const char* pathOf(std::string_view name);
  /// Hands the attempt's result to the supervisor.
  StartResult finished(const Spawner::Result& result);

  Spawner& spawner_;
  Supervision& supervision_;
  Supervisor::Start start_;
  char shortPath_[256];
  std::string longPath_;
  // The start being made, or left in flight; a new one each attempt.
  std::optional<StartInFlight> attempt_;
  std::string_view inFlightName_;
};

}  // namespace velmor
