#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "console_file.h"
#include "reaper.h"
#include "signals.h"

namespace velmor::test {

// The launcher's own supervision, set up in the test process as the
// launcher sets it up (the signal plan made before any other thread of the
// test), its lines written to a file.
struct Supervised {
  explicit Supervised(std::size_t capacity) : supervision(out.console(), capacity, plan) {}

  /// Closes the launch and writes every line until the last run is over.
  void finish() {
    supervision.supervisor.closeLaunch();
    supervision.reaper.finish();
  }
  /// The lines written so far, those queued included.
  std::vector<std::string> lines() {
    supervision.reports.writePending();
    return out.lines();
  }

  test::ConsoleFile out;
  const SignalPlan plan = prepareSignals();
  Supervision supervision;
  Supervisor& supervisor = supervision.supervisor;
};

}  // namespace velmor::test
