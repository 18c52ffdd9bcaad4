#pragma once

#include <string>
#include <string_view>

#include "console.h"
#include "outcome.h"
#include "spawner.h"
#include "supervisor.h"

namespace velmor {

/// Where service programs live, relative to the working directory.
inline constexpr std::string_view kServiceDirectory = "./apps/bin/";

/// What one spawning thread needs to run services.
struct ServiceRunner {
  Spawner& spawner;
  Supervisor& supervisor;
  Console& console;
  Supervisor::Start start{};  // this thread's start in flight
  std::string path;           // scratch for the program path
  std::string message;        // scratch for failure lines
};

/// Starts the program of service `name` and hands it to the supervisor,
/// which reports how it ends. A failure to start is reported here at once.
void executeService(std::string name, ServiceRunner& runner);

/// Writes the failure line of a run that did not succeed; nothing otherwise.
void reportOutcome(Console& console, std::string& scratch, std::string_view name,
                   const RunOutcome& outcome, std::string_view programPath);

}  // namespace velmor
