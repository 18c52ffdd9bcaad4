// The launcher under faults provoked for real: process and descriptor
// limits, closed, slow and broken output, stopped services, signals and an
// inherited "ignore" for SIGCHLD.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace velmor::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string failure(const std::string& name, const std::string& text) {
  return "Error executing service " + name + ": " + text;
}

std::vector<std::string> numbered(const std::string& stem, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(stem + "-" + std::to_string(i));
  return names;
}

void expectCleanExit(const LaunchResult& result) {
  ASSERT_FALSE(result.timedOut) << result.output;
  ASSERT_TRUE(WIFEXITED(result.status)) << "wait status " << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
}

/// Waits until `file` appears under out/, or gives up after `limit`.
bool awaitOut(const Sandbox& sandbox, const std::string& file,
              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto content = sandbox.readOut(file); content && content->ends_with('\n')) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Each service either ran (its nap left a file) or has exactly one failure
// line, and the ones that failed did so for `reason`.
void expectRanOrFailedOnce(const Sandbox& sandbox, const LaunchResult& result,
                           const std::vector<std::string>& names, const std::string& reason,
                           int* failedCount) {
  std::vector<std::string> failures;
  for (const std::string& line : lines(result.output)) {
    if (line.starts_with("Error executing service ")) failures.push_back(line);
  }
  ASSERT_EQ(checkConsole(result.output, names, failures), "") << result.output;
  for (const std::string& name : names) {
    const std::string line = failure(name, "fork/exec ./apps/bin/" + name + ": " + reason);
    const auto count = std::count(failures.begin(), failures.end(), line);
    const bool ran = sandbox.readOut(name).has_value();
    EXPECT_TRUE((count == 1) != ran) << name << " ran=" << ran << " failures=" << count;
  }
  for (const std::string& line : failures) {
    EXPECT_TRUE(line.ends_with(": " + reason)) << "a failure for another reason: " << line;
  }
  *failedCount = static_cast<int>(failures.size());
}

TEST(Faults, ProcessLimitFailsSomeStartsAndNothingElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as another user";
  Sandbox sandbox;
  const std::vector<std::string> names = numbered("nap100", 150);
  for (const auto& name : names) sandbox.addService(name);
  sandbox.writeManifest(manifestOf(names));
  sandbox.giveTo(kNobody, kNogroup);

  LaunchOptions options;
  options.user = {kNobody, kNogroup};
  options.limits = {{RLIMIT_NPROC, 24}};  // threads count against it too
  const LaunchResult result = launch(sandbox, options);
  expectCleanExit(result);
  int failed = 0;
  expectRanOrFailedOnce(sandbox, result, names, "resource temporarily unavailable", &failed);
  EXPECT_GT(failed, 0) << "the limit was never reached; the test proves nothing";
  EXPECT_LT(failed, static_cast<int>(names.size())) << result.output;
}

TEST(Faults, DescriptorLimits) {
  const struct {
    rlim_t limit;
    // The failure reason of every start, "" when all run, nullptr when the
    // manifest itself cannot be opened.
    const char* expected;
  } cases[] = {
      {8, ""},
      {4, "too many open files"},  // room for the manifest, not for both null devices
      {3, nullptr},
  };
  for (const auto& c : cases) {
    // A dynamically linked launcher needs a spare descriptor just to load.
    if (c.limit == 3 && !VELMOR_STATIC_LAUNCHER) continue;
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(c.limit));
    Sandbox sandbox;
    const std::vector<std::string> names = numbered("nap1", 200);
    for (const auto& name : names) sandbox.addService(name);
    sandbox.writeManifest(manifestOf(names));
    LaunchOptions options;
    options.limits = {{RLIMIT_NOFILE, c.limit}};
    const LaunchResult result = launch(sandbox, options);
    expectCleanExit(result);
    if (c.expected == nullptr) {
      EXPECT_EQ(result.output, "Velmor Engine v3 is starting up...\nVelmor Engine is running...\n");
      continue;
    }
    int failed = 0;
    expectRanOrFailedOnce(sandbox, result, names, c.expected, &failed);
    EXPECT_EQ(failed, *c.expected ? static_cast<int>(names.size()) : 0);
  }
}

TEST(Faults, ClosedStandardOutputStillRunsEverything) {
  Sandbox sandbox;
  const std::vector<std::string> names = numbered("nap1", 50);
  for (const auto& name : names) sandbox.addService(name);
  sandbox.writeManifest(manifestOf(names));
  LaunchOptions options;
  options.output = Output::Closed;
  const LaunchResult result = launch(sandbox, options);
  expectCleanExit(result);
  for (const auto& name : names) EXPECT_TRUE(sandbox.readOut(name)) << name;
}

TEST(Faults, ThousandsOfFailuresReachFilesAndSlowPipesWhole) {
  for (const Output output : {Output::File, Output::SlowNonBlocking}) {
    SCOPED_TRACE(output == Output::File ? "regular file" : "slow non-blocking pipe");
    Sandbox sandbox;
    sandbox.addService("exit9");
    std::vector<std::string> names;
    std::vector<std::string> failures;
    for (int i = 0; i < 3000; ++i) {
      if (i % 2 == 0) {
        // Long names push lines past the pipe's atomic write size (each
        // component stays within the file-name limit).
        std::string name = "missing-" + std::to_string(i);
        for (int part = 0; part < 10; ++part) name += "/" + std::string(200, 'x');
        names.push_back(name);
        failures.push_back(
            failure(name, "fork/exec ./apps/bin/" + name + ": no such file or directory"));
      } else {
        names.emplace_back("exit9");
        failures.push_back(failure("exit9", "exit status 9"));
      }
    }
    sandbox.writeManifest(manifestOf(names));
    LaunchOptions options;
    options.output = output;
    const LaunchResult result = launch(sandbox, options);
    expectCleanExit(result);
    EXPECT_EQ(checkConsole(result.output, names, failures), "");
  }
}

TEST(Faults, VanishedReaderEndsTheLauncherBySigpipe) {
  Sandbox sandbox;
  sandbox.addService("sleep10000");
  sandbox.writeManifest(manifestOf({"sleep10000"}));
  LaunchOptions options;
  options.output = Output::ClosedReader;
  options.timeout = std::chrono::seconds(5);
  const LaunchResult result = launch(sandbox, options);
  ASSERT_FALSE(result.timedOut);
  ASSERT_TRUE(WIFSIGNALED(result.status)) << result.status;
  EXPECT_EQ(WTERMSIG(result.status), SIGPIPE);
}

TEST(Faults, HoldsNoDescriptorsBeyondItsStartAndLeavesNoChild) {
  // Orphans of the launcher come to us, so any child it failed to reap
  // would show up here once it has exited.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Sandbox sandbox;
  sandbox.addService("parentfds0");
  sandbox.addService("parentfds1500");
  sandbox.addService("exit1");
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    names.emplace_back(i % 3 == 0 ? "parentfds0" : i % 3 == 1 ? "exit1" : "nope");
  }
  // Counts once every start is over and most runs have ended.
  names.emplace_back("parentfds1500");
  sandbox.writeManifest(manifestOf(names));
  const LaunchResult result = launch(sandbox);
  expectCleanExit(result);

  const auto counts = sandbox.readOut("parentfds.count");
  ASSERT_TRUE(counts);
  const std::vector<std::string> seen = lines(*counts);
  ASSERT_EQ(seen.size(), 1001U);
  // While starting: the standard streams and the two null-device
  // descriptors, never more however many runs went before.
  const std::set<std::string> whileStarting(seen.begin(), seen.end());
  EXPECT_TRUE(whileStarting == std::set<std::string>{"5"} ||
              whileStarting == (std::set<std::string>{"3", "5"}))
      << *counts;
  // Once started, the launcher is back to what it began with.
  EXPECT_TRUE(std::count(seen.begin(), seen.end(), "3") >= 1) << *counts;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a service outlived the launcher";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Faults, StoppedServiceIsWaitedForUntilItEnds) {
  Sandbox sandbox;
  sandbox.addService("stop");
  sandbox.writeManifest(manifestOf({"stop"}));
  std::thread resume([&] {
    ASSERT_TRUE(awaitOut(sandbox, "stop.pid"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t pid = std::stoi(*sandbox.readOut("stop.pid"));
    kill(pid, SIGCONT);
  });
  const LaunchResult result = launch(sandbox);
  resume.join();
  expectCleanExit(result);
  EXPECT_EQ(checkConsole(result.output, {"stop"}, {failure("stop", "exit status 3")}), "")
      << result.output;
}

TEST(Faults, InterruptToTheGroupReachesTheServices) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Sandbox sandbox;
  const std::vector<std::string> names = numbered("nap30000", 3);
  for (const auto& name : names) sandbox.addService(name);
  sandbox.writeManifest(manifestOf(names));
  LaunchOptions options;
  options.ownProcessGroup = true;
  options.timeout = std::chrono::seconds(20);
  std::vector<pid_t> services;
  std::thread interrupt([&] {
    for (const auto& name : names) {
      ASSERT_TRUE(awaitOut(sandbox, name));
      services.push_back(std::stoi(*sandbox.readOut(name)));
    }
    // The services' parent is the launcher, which leads the group.
    kill(-getpgid(services.front()), SIGINT);
  });
  const LaunchResult result = launch(sandbox, options);
  interrupt.join();
  ASSERT_FALSE(result.timedOut);
  ASSERT_TRUE(WIFSIGNALED(result.status));
  EXPECT_EQ(WTERMSIG(result.status), SIGINT);
  for (const pid_t pid : services) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  }
}

TEST(Faults, InheritedIgnoredSigchldDoesNotHideExitStatuses) {
  Sandbox sandbox;
  sandbox.addService("exit3");
  sandbox.addService("exit0");
  sandbox.writeManifest(manifestOf({"exit3", "exit0"}));
  LaunchOptions options;
  options.ignoreSigchld = true;
  const LaunchResult result = launch(sandbox, options);
  expectCleanExit(result);
  EXPECT_EQ(checkConsole(result.output, {"exit3", "exit0"}, {failure("exit3", "exit status 3")}),
            "")
      << result.output;
}

}  // namespace
}  // namespace velmor::test
