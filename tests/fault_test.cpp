// The launcher under faults provoked for real: process, descriptor, memory
// and file-size limits, closed, slow and broken output, stopped services,
// signals, a child it never started, and life as process 1.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "emulation.h"
#include "platform_texts.h"

namespace velmor::test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::vector<std::string> numbered(const std::string& stem, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(stem + "-" + std::to_string(i));
  return names;
}

// Orphans of the launcher come to this process, so any child it failed to
// reap shows up here once it has exited. False where the system has no
// such thing.
bool becomeSubreaper() {
#if defined(__linux__)
  return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#else
  return false;
#endif
}

std::string noSubreaperReason() {
  return underEmulation() ? "under " + emulator() + ": qemu-user refuses PR_SET_CHILD_SUBREAPER"
                          : "no child subreaper on this system";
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
    if (line.starts_with(kErrorPrefix)) failures.push_back(line);
  }
  ASSERT_EQ(checkConsole(result.output, names, failures), "") << result.output;
  for (const std::string& name : names) {
    const std::string line = startFailure(name, reason);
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
  // Root is exempt from RLIMIT_NPROC: the launcher runs as nobody.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the launcher as another user";
  if (underEmulation()) {
    GTEST_SKIP() << "under " << emulator()
                 << ": qemu-user aborts when the limit keeps it from creating a thread of its own";
  }
  Sandbox sandbox;
  std::string why;
  const std::string launcher = sandbox.shareWith(kNobody, kNogroup, why);
  if (launcher.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> names = numbered("nap100", 150);
  sandbox.listServices(names);

  LaunchOptions options;
  options.binary = launcher;
  options.user = {kNobody, kNogroup};
  options.limits = {{RLIMIT_NPROC, 24}};  // threads count against it too
  const LaunchResult result = launch(sandbox, options);
  expectCleanExit(result);
  int failed = 0;
  expectRanOrFailedOnce(sandbox, result, names, systemErrorText(EAGAIN), &failed);
  EXPECT_GT(failed, 0) << "the limit was never reached; the test proves nothing";
  EXPECT_LT(failed, static_cast<int>(names.size())) << result.output;
}

TEST(Faults, DescriptorLimits) {
  const struct {
    rlim_t limit;
    // The failure reason of every start, "" when all run, nullopt when the
    // manifest itself cannot be opened.
    std::optional<std::string> expected;
  } cases[] = {
      {8, ""},
      {4, systemErrorText(EMFILE)},  // room for the manifest, not for both null devices
      {3, std::nullopt},
  };
  for (const auto& c : cases) {
    // A dynamically linked launcher needs a spare descriptor just to load,
    // and so does an emulator.
    if (c.limit == 3 && !VELMOR_STATIC_LAUNCHER) continue;
    if (c.limit != 4 && underEmulation()) {
      // Emulated, the launcher needs a spare descriptor just to load, and
      // each emulated service needs more than a few to load and write its
      // report.
      std::cout << "RLIMIT_NOFILE " << c.limit << " not tried under " << emulator()
                << ": the emulator needs descriptors of its own\n";
      continue;
    }
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(c.limit));
    Sandbox sandbox;
    const std::vector<std::string> names = numbered("nap1", 200);
    sandbox.listServices(names);
    LaunchOptions options;
    options.limits = {{RLIMIT_NOFILE, c.limit}};
    const LaunchResult result = launch(sandbox, options);
    expectCleanExit(result);
    if (!c.expected) {
      EXPECT_EQ(result.output, kIdle);
      continue;
    }
    int failed = 0;
    expectRanOrFailedOnce(sandbox, result, names, *c.expected, &failed);
    EXPECT_EQ(failed, c.expected->empty() ? 0 : static_cast<int>(names.size()));
  }
}

TEST(Faults, ClosedStandardOutputStillRunsEverything) {
  Sandbox sandbox;
  const std::vector<std::string> names = numbered("nap1", 50);
  sandbox.listServices(names);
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
        failures.push_back(startFailure(name, "no such file or directory"));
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
  if (access("/proc/self/fd", F_OK) != 0)
    GTEST_SKIP() << "no /proc to count a process's descriptors";
  if (!becomeSubreaper()) GTEST_SKIP() << noSubreaperReason();
  Sandbox sandbox;
  sandbox.addService("parentfds0");
  sandbox.addService("parentfds1500");
  sandbox.addService("exit1");
  // The very first start may also hold the pipe on which it checks how the
  // system starts children; no service counts during it.
  std::vector<std::string> names = {"exit1"};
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
  // descriptors, never more however many runs went before; once every
  // start is over, what it began with. (On a loaded machine a count may
  // come only after the last start.)
  const std::set<std::string> kinds(seen.begin(), seen.end());
  if (VELMOR_FORK_START) {
    // Each start in flight also holds its report pipe, one or both ends.
    const int most = 5 + 2 * static_cast<int>(std::min(32L, sysconf(_SC_NPROCESSORS_ONLN)));
    for (const std::string& count : seen) EXPECT_LE(std::stoi(count), most) << *counts;
  } else {
    EXPECT_TRUE(kinds == std::set<std::string>{"3"} || kinds == (std::set<std::string>{"3", "5"}))
        << *counts;
  }
  EXPECT_EQ(seen.back(), "3") << "the count taken after every start";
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
  if (!becomeSubreaper()) GTEST_SKIP() << noSubreaperReason();
  Sandbox sandbox;
  const std::vector<std::string> names = numbered("nap30000", 3);
  sandbox.listServices(names);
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

TEST(Faults, NoLineIsLostUnderAnAddressSpaceLimit) {
  if (VELMOR_SANITIZED) GTEST_SKIP() << "sanitizers reserve terabytes of address space up front";
  if (underEmulation())
    GTEST_SKIP() << "under " << emulator()
                 << ": the emulator's own mappings need more address space than the limits tried";
  Sandbox sandbox;
  sandbox.addProgram("exit1", VELMOR_TEST_EXIT_STATUS);
  const std::vector<std::string> names(3000, "exit1");
  sandbox.writeManifest(manifestOf(names));
  const std::string exited = failure("exit1", "exit status 1");
  const std::string refused = startFailure("exit1", systemErrorText(ENOMEM));

  for (const rlim_t mebibytes : {rlim_t{1024}, rlim_t{256}, rlim_t{64}, rlim_t{16}, rlim_t{4}}) {
    SCOPED_TRACE("RLIMIT_AS " + std::to_string(mebibytes) + " MiB");
    LaunchOptions options;
    options.limits = {{RLIMIT_AS, mebibytes << 20}};
    const LaunchResult result = launch(sandbox, options);
    if (result.output.empty() && mebibytes < 16) {
      // Too small to load the program at all.
      std::cout << "the launcher does not start under " << mebibytes << " MiB\n";
      continue;
    }
    expectCleanExit(result);
    // Every run has its line: its exit status, or, where even a service
    // cannot be loaded any more, its failure to start.
    std::vector<std::string> failures;
    for (const std::string& line : lines(result.output)) {
      if (line.starts_with(kErrorPrefix)) failures.push_back(line);
    }
    EXPECT_EQ(checkConsole(result.output, names, failures), "");
    ASSERT_EQ(failures.size(), names.size());
    const auto odd = std::count_if(failures.begin(), failures.end(), [&](const std::string& line) {
      return line != exited && (mebibytes >= 16 || line != refused);
    });
    EXPECT_EQ(odd, 0);
  }
}

TEST(Faults, AChildItNeverStartedDoesNotHoldItUp) {
  // Every start fails for want of a descriptor, while a child inherited
  // across exec lives on: the launcher must not wait for that child.
  Sandbox sandbox;
  const std::vector<std::string> names = numbered("nap1", 2000);
  sandbox.writeManifest(manifestOf(names));
  LaunchOptions options;
  options.limits = {{RLIMIT_NOFILE, 4}};
  options.foreignChild = std::chrono::seconds(60);
  options.timeout = std::chrono::seconds(20);
  const LaunchResult result = launch(sandbox, options);
  if (const auto foreign = sandbox.readOut("foreign.pid")) kill(std::stoi(*foreign), SIGKILL);
  expectCleanExit(result);
  int failed = 0;
  expectRanOrFailedOnce(sandbox, result, names, systemErrorText(EMFILE), &failed);
  EXPECT_EQ(failed, static_cast<int>(names.size()));
}

TEST(Faults, AFileSizeLimitCutsTheConsoleButNotTheLauncher) {
  Sandbox sandbox;
  const std::vector<std::string> names = numbered("nap1", 200);
  sandbox.listServices(names);
  LaunchOptions options;
  options.output = Output::File;
  constexpr rlim_t kLimit = 1024;
  options.limits = {{RLIMIT_FSIZE, kLimit}};
  const LaunchResult result = launch(sandbox, options);
  expectCleanExit(result);
  // Everything up to the limit, then nothing: the writes past it failed.
  EXPECT_EQ(result.output.size(), kLimit);
  EXPECT_TRUE(result.output.starts_with(std::string(kBanner) + "\n" + std::string(kStarting)));
  for (const auto& name : names) EXPECT_TRUE(sandbox.readOut(name)) << name << " did not run";
}

TEST(Faults, ASandboxRefusingSharedMemoryChildrenStillGetsTrueReports) {
  if (underEmulation())
    GTEST_SKIP() << "under " << emulator() << ": the filter would see the emulator's own calls";
  if (!canRefuseSharedMemoryClone()) GTEST_SKIP() << "no seccomp filter for clone on this system";
  Sandbox sandbox;
  for (const char* name : {"exit3", "exit0", "signal9"}) sandbox.addService(name);
  sandbox.addFile("noshebang", "echo hello\n");
  const std::vector<std::string> names = {"exit3",     "missing", "exit0",
                                          "noshebang", "signal9", "missing"};
  sandbox.writeManifest(manifestOf(names));
  LaunchOptions options;
  options.refuseSharedMemoryClone = true;
  if (VELMOR_SANITIZED) {
    // LeakSanitizer's exit-time check clones a memory-sharing tracer, which
    // the filter refuses too.
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    for (char** entry = environ; *entry != nullptr; ++entry)
      options.environment->emplace_back(*entry);
  }
  const LaunchResult result = launch(sandbox, options);
  expectCleanExit(result);
  // The first start finds the clone refused and every start goes another
  // way: failures to start are still reported as such, never as exit 127.
  EXPECT_EQ(
      checkConsole(
          result.output, names,
          {failure("exit3", "exit status 3"), startFailure("missing", "no such file or directory"),
           startFailure("noshebang", "exec format error"), failure("signal9", "signal: killed"),
           startFailure("missing", "no such file or directory")}),
      "")
      << result.output;
}

// Children of `parent` that have ended and not been reaped.
int zombiesOf(pid_t parent) {
  int zombies = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    zombies += state == 'Z' && ppid == parent ? 1 : 0;
  }
  closedir(proc);
  return zombies;
}

// Services that end at once, many more than the pid space holds: children
// the launcher has not reaped yet must never use it up. Its own zombies are
// reaped at the pace they are made, and a start refused while some wait to
// be reaped is made again once they are.

TEST(Faults, AsProcessOneItPassesTerminationOnAndReapsOrphans) {
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  Sandbox sandbox;
  sandbox.addService("term3");
  sandbox.addService("orphan100");
  const std::vector<std::string> names = {"term3", "orphan100"};
  sandbox.writeManifest(manifestOf(names));
  LaunchOptions options;
  options.pidNamespace = true;
  options.timeout = std::chrono::seconds(20);

  int zombies = -1;
  std::thread stopper([&] {
    ASSERT_TRUE(awaitOut(sandbox, "term3"));
    ASSERT_TRUE(awaitOut(sandbox, "launcher.pid"));
    const pid_t launcher = std::stoi(*sandbox.readOut("launcher.pid"));
    // The orphan's sleeper ends after 100 ms, with the launcher as its
    // parent: it must be reaped while the launcher runs on.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    zombies = zombiesOf(launcher);
    kill(launcher, SIGTERM);
  });
  const LaunchResult result = launch(sandbox, options);
  stopper.join();
  ASSERT_FALSE(result.timedOut) << result.output;
  ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 128 + SIGTERM) << result.output;
  EXPECT_EQ(checkConsole(result.output, names, {failure("term3", "exit status 3")}), "")
      << result.output;
  EXPECT_EQ(zombies, 0);
}

}  // namespace
}  // namespace velmor::test
