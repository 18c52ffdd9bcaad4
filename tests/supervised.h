#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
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

// Waits for `condition` within a generous bound: under load a thread may
// wait long for a CPU.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 4000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace velmor::test
