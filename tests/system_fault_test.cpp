// The launcher where the system works against it: pids handed out again at
// once, and starts refused by a sandbox. The pid-space workload needs the
// machine's CPUs to itself, or live children waiting for a CPU fill the
// space as well: CTest runs this binary's tests alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "emulation.h"
#include "platform_texts.h"

namespace velmor::test {
namespace {

// Signals that end a process without a core file.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGKILL,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                                  SIGTERM, SIGPROF, SIGVTALRM, 34,      40,      64};

// Thousands of services in a pid space of a few hundred, ending at once:
// every pid is handed out again and again while its last owner's end is
// still being matched. Each service's outcome is spelled in its name (an
// exit status, a signal or a missing program, varying from one name to the
// next), so a status reported under another run's name, a lost line or a
// doubled one shows.
// Orphans come to the launcher as process 1 meanwhile: children it never
// started, which it must reap without mistaking them for runs.
TEST(Faults, EveryRunGetsItsOwnOutcomeThoughPidsAreReusedAtOnce) {
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  if (!pidMaxPerNamespace()) GTEST_SKIP() << "this kernel keeps one pid_max for the whole machine";
  if (underEmulation()) {
    GTEST_SKIP() << "under " << emulator()
                 << ": qemu-user aborts when a full pid space keeps it from creating a thread";
  }
  Sandbox sandbox;
  sandbox.addService("orphan0");
  std::vector<std::string> names;
  std::vector<std::string> failures;
  constexpr int kServices = 8000;
  for (int i = 0; i < kServices; ++i) {
    if (i % 32 == 31) {
      names.emplace_back("orphan0");  // exits 0, leaving an orphan behind
      continue;
    }
    std::string name = std::to_string(i);
    if (i % 8 == 5) {
      // Its exec fails: posix_spawn reaps such a child itself.
      name += "-missing";
      failures.push_back(startFailure(name, "no such file or directory"));
      names.push_back(name);
      continue;
    }
    if (i % 3 == 1) {
      const int signal =
          kEndingSignals[static_cast<std::size_t>(i / 3) % std::size(kEndingSignals)];
      name += "-signal" + std::to_string(signal);
      failures.push_back(failure(name, "signal: " + systemSignalText(signal)));
    } else {
      const int status = i % 32 == 7 ? 0 : 1 + (i * 7) % 254;
      name += "-exit" + std::to_string(status);
      if (status != 0) failures.push_back(failure(name, "exit status " + std::to_string(status)));
    }
    sandbox.addProgram(name, VELMOR_TEST_EXIT_STATUS);
    names.push_back(name);
  }
  sandbox.writeManifest(manifestOf(names));
  LaunchOptions options;
  options.pidNamespace = true;
  // Under a sanitizer the starts outrun the CPUs their children need to
  // end, and live children are a real limit: the space then holds more.
  options.pidMax = VELMOR_SANITIZED ? 3000 : 500;
  options.timeout = std::chrono::seconds(120);
  const LaunchResult result = launch(sandbox, options);
  expectCleanExit(result);
  EXPECT_EQ(checkConsole(result.output, names, failures), "");
}

}  // namespace
}  // namespace velmor::test
