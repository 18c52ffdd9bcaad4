// Job control at every moment of a launch: a stop (Ctrl-Z, SIGTSTP to the
// job's process group) stops the whole job, and a continue (fg) resumes it,
// however the stop meets a start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "emulation.h"

namespace velmor::test {
namespace {

// Waits up to `limit` for `pid`, a child of ours, to be reported stopped as
// a whole (every thread), as a shell's waitpid(WUNTRACED) sees it.
bool reportedStopped(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t seen = waitpid(pid, &status, WUNTRACED | WNOHANG);
    if (seen == pid && WIFSTOPPED(status)) return true;
    if (seen != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

#if defined(__linux__) && defined(__NR_execve)
// The narrowest moment: a child made for a service and not yet running its
// program, its exec held in the kernel, when the job's group is sent
// SIGTSTP. The stop must complete within a second once the exec may go on
// (the shell prompts again), fg must resume the job, and no program may be
// left stopped.
TEST(JobControl, AStopThatCatchesAChildBeforeItsExecStopsTheWholeJob) {
  if (!canListenToCalls()) GTEST_SKIP() << "no seccomp listener here to hold an exec with";
  if (underEmulation()) GTEST_SKIP() << "under " << emulator() << ": no seccomp listener";
  Sandbox sandbox;
  const std::vector<std::string> names = numbered("nap50", 40);
  sandbox.listServices(names);
  LaunchOptions options;
  options.ownProcessGroup = true;
  options.timeout = std::chrono::seconds(30);
  allowForSanitizerUnderFilter(options);
  options.beforeExec = [] { return listenToCalls({__NR_execve}); };
  std::atomic<bool> holding{false};
  std::atomic<bool> released{false};
  const std::string held = "./apps/bin/" + names[10];
  const auto answer = [&](const HeldCall& call) {
    if (holding || stringArgument(call, 0) != held) return 0;
    holding = true;
    return kKeepHeld;
  };
  bool stopped = false;
  const auto act = [&](pid_t launcher) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!holding && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(holding) << "no exec was held";
    ASSERT_EQ(kill(-launcher, SIGTSTP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
    stopped = reportedStopped(launcher, std::chrono::seconds(3));
    ASSERT_EQ(kill(-launcher, SIGCONT), 0);
  };
  const LaunchResult result = launchServingCalls(sandbox, options, answer, act, &released);
  EXPECT_TRUE(stopped) << "the launcher's stop never completed: a shell would never prompt";
  expectCleanExit(result);
  EXPECT_EQ(checkConsole(result.output, names, {}), "") << result.output;
}
#endif

}  // namespace
}  // namespace velmor::test
