// The launcher run: what each thread does, and the wiring.
//
// Threads, and how they map onto one task per service:
// - the main thread (launch_sequence.h): makes the first start, announces
//   every name in list order and writes every console line; once the
//   launch is over it takes the reaper's role (reaper.h) and waits for the
//   last run. Where the first program's exec is slow, it waits for that
//   exec alone, and a thread of its own does all of this meanwhile;
// - the starting threads (starting_pool.h): up to min(cores, 32), each
//   taking announced names in list order and starting their programs
//   (service.h), so that a task per service costs a start, not a thread
//   for the program's whole life;
// - the reaper thread (reaper.h), during the launch: reaps every child and
//   owns the signals (supervisor.h, signals.h), posting each failure line
//   for the main thread to write (reports.h).
// Where no thread can be made, the main thread does all of it, one start
// at a time. Each rule lives in the unit that keeps it.
#include "launcher.h"

#include <string>
#include <vector>

#include "console.h"
#include "console_lines.h"
#include "launch_sequence.h"
#include "manifest.h"
#include "reaper.h"
#include "signals.h"
#include "spawner.h"

namespace velmor {

int runLauncher(Console& console, char* const* environment) {
  // Before the first write (a file-size limit must not kill us over it)
  // and before any thread (which inherits the signal mask).
  const SignalPlan plan = prepareSignals();
  prepareProcess();
  console.write({lines::kStartBanner});

  const std::vector<std::string> names = loadManifest();
  Supervision supervision(console, names.size(), plan);
  {
    const ChildSetup setup(environment, plan);
    supervision.signals.openWatch();
    LaunchSequence launch(console, names, setup, supervision);
    launch.run();
  }  // every start is over: the null device is closed
  supervision.reaper.finish();
  const int signal = receivedSignal();
  return signal != 0 ? 128 + signal : 0;
}

}  // namespace velmor
