// The launcher under faults provoked for real: process, descriptor, memory
// and file-size limits, closed, slow and broken output, stopped services,
// signals, a child it never started, and life as process 1.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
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

// The state letter of `pid` in /proc (R, S, T, Z...), '?' where there is
// no /proc to tell or no such process.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return '?';
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  char state = '?';
  fields >> state;
  return state;
}

// Children of `parent`, those that have ended and not been reaped
// included.
std::vector<pid_t> childrenOf(pid_t parent, bool zombiesOnly = false) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces and parentheses.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if ((state == 'Z' || !zombiesOnly) && ppid == parent)
      children.push_back(std::atoi(entry->d_name));
  }
  closedir(proc);
  return children;
}

// Children of `parent` that have ended and not been reaped.
std::vector<pid_t> zombiesOf(pid_t parent) { return childrenOf(parent, true); }

// The failure lines of `output`, complete lines only.
std::vector<std::string> failureLines(std::string_view output) {
  std::vector<std::string> failures;
  for (const std::string& line : lines(output.substr(0, output.rfind('\n') + 1))) {
    if (line.starts_with(kErrorPrefix)) failures.push_back(line);
  }
  return failures;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
// Where no pipe can be had, an exec error reaches us through vfork's shared
// memory alone.
constexpr const char* kVforkIsForkUnderThreadSanitizer =
    "ThreadSanitizer's runtime makes each vfork a fork, which shares no memory to report an "
    "exec error through";

// Why a row run as process 1, or with every start through a pipe (every
// shared-memory clone refused), cannot be tried here; empty where it can.
std::string whyRowCannotRun(bool processOne, bool throughPipes) {
  std::string why;
  if (processOne && !canMakePidNamespace(why)) return why;
  if (throughPipes && !canRefuseSharedMemoryClone()) {
    return "no filter here to refuse a shared-memory clone";
  }
  if (throughPipes && VELMOR_PORTABLE_SPAWNER && !VELMOR_FORK_START) {
    // The filter refuses clone(CLONE_VM) and lets vfork by, which the
    // no-descriptor fallback needs: here the row would be the plain one.
    return "this backend starts by vfork, which the filter lets by: no start would need a pipe";
  }
  return {};
}

// A launch as a user no other process runs as, under RLIMIT_NPROC `limit`:
// the limit then counts the launcher's own processes and threads alone.
// Root is exempt from the limit. Empty, with `why` set, where that cannot
// be had.
std::optional<LaunchOptions> underProcessLimit(const Sandbox& sandbox, rlim_t limit,
                                               std::string& why) {
  if (geteuid() != 0) {
    why = "needs root to run the launcher as another user";
    return std::nullopt;
  }
  if (underEmulation()) {
    why = "under " + emulator() +
          ": qemu-user aborts when the limit keeps it from creating a thread of its own";
    return std::nullopt;
  }
  if (kThreadSanitizer) {
    why = "ThreadSanitizer's runtime makes a thread of its own, which a tight limit refuses";
    return std::nullopt;
  }
  const uid_t uid = unusedUid();
  if (uid == 0) {
    why = "no user id that no process runs as";
    return std::nullopt;
  }
  LaunchOptions options;
  options.binary = sandbox.shareWith(uid, static_cast<gid_t>(uid), why);
  if (options.binary.empty()) return std::nullopt;
  options.user = {uid, static_cast<gid_t>(uid)};
  options.limits = {{RLIMIT_NPROC, limit}};
  return options;
}

// Services that stay alive hold the limit, and only they make starts fail:
// before a start is reported as refused, the launcher's starting threads,
// one per core, and its reaper thread give their slots back, so that it
// holds one slot (itself) and the services hold the rest. Also where the
// first program's exec is slow, which the main thread waits for while a
// thread of its own goes on with the launch: the main thread makes the
// starts that may be reported refused, once that exec is over.
TEST(Faults, UnderAProcessLimitOnlyLiveServicesMakeStartsFail) {
  for (const bool firstExecSlow : {false, true}) {
    Sandbox sandbox;
    std::string why;
    auto options = underProcessLimit(sandbox, 24, why);
    if (!options) GTEST_SKIP() << why;
    SCOPED_TRACE(firstExecSlow ? "the first exec held" : "every exec at once");
#if defined(__linux__) && defined(__NR_execve)
    const bool canHold = canListenToCalls();
#else
    const bool canHold = false;
#endif
    if (firstExecSlow && !canHold) {
      std::cout << "the first exec held not tried: no seccomp listener here to hold it with\n";
      continue;
    }
    const std::vector<std::string> names = numbered("term0", 150);
    sandbox.listServices(names);
    constexpr std::size_t kRunning = 24 - 1;
    const auto running = [&] {
      std::vector<pid_t> pids;
      for (const std::string& name : names) {
        const auto pid = sandbox.readOut(name);
        if (pid && pid->ends_with('\n')) pids.push_back(std::stoi(*pid));
      }
      return pids;
    };
    // The first exec is let go once the launch has shown no change for half
    // a second: every start that could be made without the main thread is.
    std::atomic<bool> released{!firstExecSlow};
    std::size_t lastSeen = 0;
    std::optional<std::chrono::steady_clock::time_point> lastChange;
    // Once every service has either started or failed to, the running ones
    // are told to end; a start left unaccounted for fails by the time-out.
    bool told = false;
    options->watch = [&](std::string_view output, pid_t) {
      if (told) return false;
      const std::vector<pid_t> pids = running();
      const std::size_t seen = pids.size() + failureLines(output).size();
      const auto now = std::chrono::steady_clock::now();
      if (!released) {
        if (!lastChange || seen != lastSeen) {
          lastSeen = seen;
          lastChange = now;
        } else if (now - *lastChange > std::chrono::milliseconds(500)) {
          released = true;
        }
      }
      if (seen >= names.size()) {
        for (const pid_t pid : pids) kill(pid, SIGTERM);
        told = true;
      }
      return false;
    };
    options->timeout = std::chrono::seconds(30);
    LaunchResult result;
#if defined(__linux__) && defined(__NR_execve)
    if (firstExecSlow) {
      allowForSanitizerUnderFilter(*options);
      options->beforeExec = [] { return listenToCalls({__NR_execve}); };
      std::atomic<bool> held{false};
      const auto answer = [&](const HeldCall& call) {
        if (held || stringArgument(call, 0) != "./apps/bin/" + names.front()) return 0;
        held = true;
        return kKeepHeld;
      };
      result = launchServingCalls(sandbox, *options, answer, {}, &released);
      EXPECT_TRUE(held) << "the first exec was never held";
    }
#endif
    if (!firstExecSlow) result = launch(sandbox, *options);
    expectCleanExit(result);
    int failed = 0;
    expectRanOrFailedOnce(sandbox, result, names, systemErrorText(EAGAIN), &failed);
    EXPECT_EQ(failed, static_cast<int>(names.size() - kRunning)) << result.output;
  }
}

// Ten services that end at once under a limit of twelve: the launcher and
// its reaper take two, the services the other ten, and the starting threads
// that also took some give them back rather than fail a start.
TEST(Faults, ItsOwnStartingThreadsNeverCostAServiceItsStart) {
  Sandbox sandbox;
  std::string why;
  auto options = underProcessLimit(sandbox, 12, why);
  if (!options) GTEST_SKIP() << why;
  sandbox.addProgram("exit3", VELMOR_TEST_EXIT_STATUS);
  const std::vector<std::string> names(10, "exit3");
  sandbox.writeManifest(manifestOf(names));
  const std::vector<std::string> failures(names.size(), failure("exit3", "exit status 3"));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const LaunchResult result = launch(sandbox, *options);
    expectCleanExit(result);
    EXPECT_EQ(checkConsole(result.output, names, failures), "") << result.output;
  }
}

// Children of ours that have ended hold slots until they are reaped: a
// start refused while one waits is made again once it is. Under a limit of
// two, the launcher and one child, the main thread starts alone, with no
// reaper thread. The second start is held in the kernel until the first
// service, told to end, has ended and waits to be reaped, so that the
// start always finds the slot held by a child that has ended.
#if defined(__linux__)
TEST(Faults, AStartRefusedWhileItsOwnEndedChildWaitsIsMadeAgain) {
  if (access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "no /proc to see a child has ended";
  if (!canListenToCalls()) GTEST_SKIP() << "no seccomp listener here to hold a start with";
  Sandbox sandbox;
  std::string why;
  auto options = underProcessLimit(sandbox, 2, why);
  if (!options) GTEST_SKIP() << why;
  const std::vector<std::string> names = {"term3", "exit4"};
  sandbox.listServices(names);
  options->beforeExec = [] { return holdStartsAtClone(); };
  options->timeout = std::chrono::seconds(30);
  allowForSanitizerUnderFilter(*options);
  std::atomic<pid_t> launcher{-1};
  bool held = false;
  const auto answer = [&](const HeldCall& call) {
    if (held || !makesProcess(call) || childrenOf(launcher).empty()) return 0;
    // The first service runs: it ends now, and this start goes on once it
    // waits to be reaped.
    held = true;
    if (!sandbox.awaitOut("term3")) return 0;
    kill(std::stoi(*sandbox.readOut("term3")), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (zombiesOf(launcher).size() != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  };
  const LaunchResult result =
      launchServingCalls(sandbox, *options, answer, [&](pid_t pid) { launcher = pid; });
  expectCleanExit(result);
  EXPECT_TRUE(held) << "no start was made while the first service ran";
  EXPECT_EQ(checkConsole(result.output, names,
                         {failure("term3", "exit status 3"), failure("exit4", "exit status 4")}),
            "")
      << result.output;
}
#endif

// A child the launcher inherited and that has ended holds a slot of the
// process limit until it is reaped. Under a limit of two (the launcher and
// that zombie) no thread can be made, the first start is refused, and the
// main thread, the reaper then, reaps the stranger and starts the service.
TEST(Faults, AnInheritedZombieUnderAProcessLimitIsReapedBeforeTheStart) {
  Sandbox sandbox;
  std::string why;
  auto options = underProcessLimit(sandbox, 2, why);
  if (!options) GTEST_SKIP() << why;
  sandbox.addProgram("exit3", VELMOR_TEST_EXIT_STATUS);
  sandbox.writeManifest(manifestOf({"exit3"}));
  options->endedForeignChild = true;
  options->timeout = std::chrono::seconds(20);
  const LaunchResult result = launch(sandbox, *options);
  expectCleanExit(result);
  EXPECT_EQ(result.output, std::string(kBanner) + "\n" + std::string(kStarting) + "exit3\n" +
                               std::string(kRunning) + "\n" + failure("exit3", "exit status 3") +
                               "\n");
}

// As process 1 the launcher has the threads an ordinary one has, no more:
// under a process limit, the same services fail to start.
TEST(Faults, AsProcessOneItCostsNoMoreProcessesThanOtherwise) {
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  for (const bool processOne : {false, true}) {
    SCOPED_TRACE(processOne ? "as process 1" : "as an ordinary process");
    Sandbox sandbox;
    auto options = underProcessLimit(sandbox, 4, why);
    if (!options) GTEST_SKIP() << why;
    const std::vector<std::string> names = numbered("nap2000", 4);
    sandbox.listServices(names);
    options->pidNamespace = processOne;
    options->timeout = std::chrono::seconds(20);
    const LaunchResult result = launch(sandbox, *options);
    expectCleanExit(result);
    int failed = 0;
    expectRanOrFailedOnce(sandbox, result, names, systemErrorText(EAGAIN), &failed);
    // Itself takes one slot, three services the other three: its reaper
    // thread gives its slot up before a start is reported as refused.
    EXPECT_EQ(failed, 1) << result.output;
  }
}

// Under a pids cgroup, children that wait to be reaped count as much as live
// ones. A console that stops taking lines for seconds must not stop the
// reaping: no start may fail for want of a pid.
TEST(Faults, AConsoleThatPausesNeverCostsAServiceItsStart) {
  std::string why;
  if (!canLimitPids(why)) GTEST_SKIP() << why;
  if (underEmulation()) {
    GTEST_SKIP() << "under " << emulator()
                 << ": qemu-user aborts when a pids limit keeps it from creating a thread";
  }
  Sandbox sandbox;
  sandbox.addProgram("exit1", VELMOR_TEST_EXIT_STATUS);
  const std::vector<std::string> names(2000, "exit1");
  sandbox.writeManifest(manifestOf(names));
  LaunchOptions options;
  // Room for the launcher's threads and for programs started but not yet
  // ended, which may be many on a small, loaded machine (seen: 62 of 64
  // under AddressSanitizer on two cores).
  options.pidsLimit = 128;
  // After the first 16 KiB the reader stops for 2.5 s: the pipe fills and
  // every write to the console blocks.
  std::optional<std::chrono::steady_clock::time_point> paused;
  options.watch = [&](std::string_view output, pid_t) {
    if (output.size() < 16384) return false;
    if (!paused) paused = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - *paused < std::chrono::milliseconds(2500);
  };
  const LaunchResult result = launch(sandbox, options);
  expectCleanExit(result);
  EXPECT_EQ(checkConsole(result.output, names,
                         std::vector<std::string>(names.size(), failure("exit1", "exit status 1"))),
            "");
  const std::vector<std::string> failures = failureLines(result.output);
  EXPECT_EQ(std::count(failures.begin(), failures.end(), failure("exit1", "exit status 1")),
            static_cast<long>(names.size()));
}

TEST(Faults, DescriptorLimits) {
  const struct {
    rlim_t limit;
    // The failure reason of every start, "" when all run, nullopt when the
    // manifest itself cannot be opened.
    std::optional<std::string> expected;
  } cases[] = {
      {8, ""},
      {4, ""},  // room for the manifest, and then for each child's null device
      {3, std::nullopt},
  };
  std::string notTried;
  for (const auto& c : cases) {
    // A dynamically linked launcher needs a spare descriptor just to load,
    // and so does an emulator.
    if (c.limit == 3 && !VELMOR_STATIC_LAUNCHER) {
      notTried =
          "RLIMIT_NOFILE 3 not tried: a dynamically linked launcher (VELMOR_STATIC off, "
          "as in sanitizer builds) needs a spare descriptor just to load";
      continue;
    }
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
  // The other rows have run by now; a failure among them still counts.
  if (!notTried.empty()) GTEST_SKIP() << notTried;
}

// Limits as small as a tool may be given still start every service, and
// each run gets its true line. Descriptors: 4 leaves one beside the
// standard streams (the manifest's, then each child's null device), 5 and
// 6 too few for a pipe and more. Stack: what the smallest ordinary tool
// needs.
TEST(Faults, TightLimitsStillStartEveryService) {
  Sandbox sandbox;
  sandbox.addProgram("exit3", VELMOR_TEST_EXIT_STATUS);
  sandbox.addProgram("exit0", VELMOR_TEST_EXIT_STATUS);
  sandbox.addFile("noshebang", "echo hello\n");
  const std::vector<std::string> names = {"exit3", "missing", "exit0", "noshebang", "exit3"};
  sandbox.writeManifest(manifestOf(names));
  const std::vector<std::string> failures = {
      failure("exit3", "exit status 3"), startFailure("missing", "no such file or directory"),
      startFailure("noshebang", "exec format error"), failure("exit3", "exit status 3")};
  const struct {
    int resource;
    rlim_t limit;
    const char* what;
    bool processOne = false;  // which holds one more descriptor where it can
    // No shared-memory clone: every start would need a pipe, and none is
    // left, so each is made through vfork.
    bool throughPipes = false;
  } cases[] = {
      {RLIMIT_NOFILE, 4, "RLIMIT_NOFILE 4"},
      {RLIMIT_NOFILE, 5, "RLIMIT_NOFILE 5"},
      {RLIMIT_NOFILE, 6, "RLIMIT_NOFILE 6"},
      {RLIMIT_NOFILE, 4, "RLIMIT_NOFILE 4 as process 1", true},
      {RLIMIT_NOFILE, 4, "RLIMIT_NOFILE 4, no shared-memory clone", false, true},
      {RLIMIT_STACK, 24 << 10, "RLIMIT_STACK 24 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (const std::string why = whyRowCannotRun(c.processOne, c.throughPipes); !why.empty()) {
      std::cout << c.what << " not tried: " << why << "\n";
      continue;
    }
    if (c.resource == RLIMIT_STACK && VELMOR_SANITIZED) {
      std::cout << c.what << " not tried: a sanitizer's runtime needs more stack to start\n";
      continue;
    }
    if (underEmulation()) {
      std::cout << c.what << " not tried under " << emulator()
                << ": the emulator needs descriptors and stack of its own\n";
      continue;
    }
    if (c.throughPipes && kThreadSanitizer) {
      std::cout << c.what << " not tried: " << kVforkIsForkUnderThreadSanitizer << "\n";
      continue;
    }
    LaunchOptions options;
    options.limits = {{c.resource, c.limit}};
    options.pidNamespace = c.processOne;
    options.refuseSharedMemoryClone = c.throughPipes;
    // The environment is kept on the stack too: a small one, as the limit
    // is meant for the launcher's own use.
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    if (c.throughPipes && VELMOR_SANITIZED) {
      // The leak check's own thread is a shared-memory clone, refused too.
      options.environment->push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    // Every round starts afresh, and the first start finds out how children
    // are started: a few rounds give that check every chance to go wrong.
    for (int round = 0; round < 5; ++round) {
      const LaunchResult result = launch(sandbox, options);
      expectCleanExit(result);
      EXPECT_EQ(checkConsole(result.output, names, failures), "") << result.output;
    }
  }
}

// A program path longer than any the system takes, and longer than the
// room each starting thread keeps for paths, still gets its own failure.
TEST(Faults, APathLongerThanAnyTheSystemTakesFailsAsSuch) {
  Sandbox sandbox;
  sandbox.addProgram("exit3", VELMOR_TEST_EXIT_STATUS);
  const std::string longName = std::string(3, 'a') + "/" + std::string(5000, 'b');
  const std::vector<std::string> names = {"exit3", longName, "exit3", longName};
  sandbox.writeManifest(manifestOf(names));
  const LaunchResult result = launch(sandbox);
  expectCleanExit(result);
  const std::string tooLong = startFailure(longName, systemErrorText(ENAMETOOLONG));
  EXPECT_EQ(checkConsole(result.output, names,
                         {failure("exit3", "exit status 3"), tooLong,
                          failure("exit3", "exit status 3"), tooLong}),
            "");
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

// Two launchers writing to one pipe, as two jobs of one script may: each
// write is one the kernel keeps whole (at most PIPE_BUF bytes), so no line
// of one lands inside a line of the other, however long the names.
TEST(Faults, TwoLaunchersOnOnePipeTearNoLine) {
  Sandbox sandbox;
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) {
    names.push_back("n" + std::to_string(i) + "-" + std::string(900, 'x'));
  }
  sandbox.writeManifest(manifestOf(names));
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  std::vector<pid_t> launchers;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(sandbox.dir().c_str()) != 0 || dup2(pipeFds[1], 1) != 1) _exit(125);
      close(pipeFds[0]);
      close(pipeFds[1]);
      char* argv[] = {const_cast<char*>(VELMOR_BINARY), nullptr};
      execve(VELMOR_BINARY, argv, environ);
      _exit(126);
    }
    launchers.push_back(pid);
  }
  close(pipeFds[1]);
  // Read in small bites, so that the pipe stays full and the kernel splits
  // any write it does not keep whole.
  std::string output;
  char buffer[1024];
  for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GT(got, 0);
    output.append(buffer, static_cast<std::size_t>(got));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  close(pipeFds[0]);
  for (const pid_t pid : launchers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::map<std::string, int> expected = {{std::string(kBanner), 2}, {std::string(kRunning), 2}};
  for (const std::string& name : names) {
    expected[std::string(kStarting) + name] += 2;
    expected[startFailure(name, systemErrorText(ENAMETOOLONG))] += 2;
  }
  std::map<std::string, int> got;
  for (const std::string& line : lines(output)) ++got[line];
  for (const auto& [line, count] : got) {
    EXPECT_EQ(expected.count(line), 1U) << "a torn line: " << line.substr(0, 120) << "...";
  }
  EXPECT_EQ(got, expected);
}

TEST(Faults, ThousandsOfFailuresReachFilesAndSlowPipesWhole) {
  for (const Output output : {Output::File, Output::SlowNonBlocking}) {
    SCOPED_TRACE(output == Output::File ? "regular file" : "slow non-blocking pipe");
    Sandbox sandbox;
    sandbox.addService("exit9");
    std::vector<std::string> names;
    std::vector<std::string> failures;
    // Fewer under emulation, where a slow pipe of 3000 lines outlasted even
    // the longer time-out on a busy machine.
    const int count = underEmulation() ? 1000 : 3000;
    for (int i = 0; i < count; ++i) {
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
  // system starts children, both ends, while other starts are made.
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
  // While starting: the standard streams and the null device, never more
  // however many runs went before; once every start is over, what it began
  // with. (On a loaded machine a count may come only after the last start.)
  const std::set<std::string> kinds(seen.begin(), seen.end());
  if (VELMOR_FORK_START) {
    // Each start in flight also holds its report pipe, one or both ends.
    const int most = 4 + 2 * static_cast<int>(std::min(32L, sysconf(_SC_NPROCESSORS_ONLN)));
    for (const std::string& count : seen) EXPECT_LE(std::stoi(count), most) << *counts;
  } else {
    for (const std::string& kind : kinds) {
      EXPECT_TRUE(kind == "3" || kind == "4" || kind == "5" || kind == "6") << *counts;
    }
  }
  EXPECT_EQ(seen.back(), "3") << "the count taken after every start";
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a service outlived the launcher";
  EXPECT_EQ(errno, ECHILD);
}

// How a system shows a stopped child to a wait for ended ones: never
// (Linux), or, as macOS was reported to, once per stop or on every call
// while it stays stopped (an interposer makes Linux do so).
enum class StopsShown { Never, Once, Always };

const struct {
  StopsShown shown;
  const char* what;
} kStopsShown[] = {
    {StopsShown::Never, "stops never shown as ends"},
    {StopsShown::Once, "each stop shown once as an end"},
    {StopsShown::Always, "a stop shown as an end on every call"},
};

/// Loads the interposer into the launcher with `setting` in its
/// environment; false, with `why` set, where none can be loaded.
bool interpose(LaunchOptions& options, const std::string& setting, std::string& why) {
  if (VELMOR_STATIC_LAUNCHER) {
    why = "the launcher is linked statically: no interposer can be loaded into it";
    return false;
  }
  if (std::string_view(VELMOR_INTERPOSER).empty()) {
    why = "no interposer is built for this system's dynamic loader";
    return false;
  }
  options.environment = std::vector<std::string>{
      std::string("LD_PRELOAD=") + VELMOR_INTERPOSER,
      setting,
      // The interposer comes before a sanitizer's runtime in the list.
      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
  };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    options.environment->emplace_back(*entry);
  }
  return true;
}

/// Options that make waitid() show stops so; empty, with `why` set, where
/// no interposer can be loaded into the launcher.
std::optional<LaunchOptions> showingStops(StopsShown shown, std::string& why) {
  LaunchOptions options;
  options.timeout = std::chrono::seconds(30);
  if (shown == StopsShown::Never) return options;
  const std::string setting =
      std::string("VELMOR_STOPS_SHOWN=") + (shown == StopsShown::Once ? "once" : "always");
  if (!interpose(options, setting, why)) return std::nullopt;
  return options;
}

/// The CPU time `pid` has used, in clock ticks, from /proc; -1 without it.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return -1;
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stol(field);
    if (index == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

bool awaitState(pid_t pid, char state, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (processState(pid) != state && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return processState(pid) == state;
}

// Runs `body` with the options of each way a system may show stops, as a
// row of its own; a way no interposer can give here is said, not tried.
template <typename Body>
void forEachWayStopsAreShown(Body body) {
  for (const auto& [shown, what] : kStopsShown) {
    SCOPED_TRACE(what);
    std::string why;
    auto options = showingStops(shown, why);
    if (!options) {
      std::cout << what << " not tried: " << why << "\n";
      continue;
    }
    body(*options);
    if (::testing::Test::HasFailure()) return;
  }
}

// A service that stops itself, among runs that end every way, however the
// system shows the stop: the others are reported as they end, the stopped
// one is waited for, quietly, and reported once it has been continued and
// has ended.
TEST(Faults, AStoppedServiceIsWaitedForUntilItEnds) {
  if (processState(getpid()) == '?') GTEST_SKIP() << "no /proc to see a service has stopped";
  forEachWayStopsAreShown([](LaunchOptions& options) {
    Sandbox sandbox;
    const std::vector<std::string> names = {"exit3", "stop", "signal9", "missing", "exit0"};
    for (const std::string& name : names) {
      if (name != "missing") sandbox.addService(name);
    }
    sandbox.writeManifest(manifestOf(names));
    const std::vector<std::string> failures = {
        failure("exit3", "exit status 3"), failure("signal9", "signal: killed"),
        startFailure("missing", "no such file or directory"), failure("stop", "exit status 3")};
    long spent = -1;
    bool waited = false;
    options.watch = [&](std::string_view output, pid_t launcher) {
      if (waited || failureLines(output).size() < 3) return false;
      // The service may be caught between creating its file and writing it.
      const auto pidLine = sandbox.readOut("stop.pid");
      if (!pidLine || !pidLine->ends_with('\n')) return false;
      const pid_t stopped = std::stoi(*pidLine);
      if (!awaitState(stopped, 'T', std::chrono::seconds(20))) return false;
      const long before = cpuTicks(launcher);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      spent = cpuTicks(launcher) - before;
      waited = processState(launcher) != 'Z' && failureLines(output).size() == 3;
      kill(stopped, SIGCONT);
      return false;
    };
    const LaunchResult result = launch(sandbox, options);
    expectCleanExit(result);
    EXPECT_TRUE(waited) << "the launcher did not wait for the stopped service";
    // A launcher that spins uses all of the half second.
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 10) << "CPU ticks used while the service was stopped";
    EXPECT_EQ(checkConsole(result.output, names, failures), "") << result.output;
  });
}

// Ctrl-Z then fg: the launcher and its services stopped, and continued
// together, as a shell does with a job. The services stop a moment before
// the launcher, which sees them stopped.
TEST(Faults, AJobStoppedAndContinuedEndsAsIfNeverStopped) {
  if (processState(getpid()) == '?') GTEST_SKIP() << "no /proc to see a job has stopped";
  forEachWayStopsAreShown([](LaunchOptions& options) {
    Sandbox sandbox;
    std::vector<std::string> names = numbered("nap600", 6);
    names.emplace_back("exit2");
    for (const std::string& name : names) sandbox.addService(name);
    sandbox.writeManifest(manifestOf(names));
    options.ownProcessGroup = true;
    bool stopped = false;
    options.beforeReading = [&](pid_t launcher) {
      std::vector<pid_t> job = {launcher};
      for (const std::string& name : names) {
        if (name == "exit2") continue;
        ASSERT_TRUE(sandbox.awaitOut(name));
        job.push_back(std::stoi(*sandbox.readOut(name)));
      }
      for (std::size_t i = 1; i < job.size(); ++i) kill(job[i], SIGTSTP);
      stopped = std::all_of(job.begin() + 1, job.end(), [](pid_t pid) {
        return awaitState(pid, 'T', std::chrono::seconds(20));
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(launcher, SIGTSTP);
      stopped = stopped && awaitState(launcher, 'T', std::chrono::seconds(20));
      ASSERT_EQ(kill(-launcher, SIGCONT), 0);
    };
    const LaunchResult result = launch(sandbox, options);
    EXPECT_TRUE(stopped) << "the job never stopped";
    expectCleanExit(result);
    EXPECT_EQ(checkConsole(result.output, names, {failure("exit2", "exit status 2")}), "")
        << result.output;
  });
}

// Reaping never waits for the console, whatever room the line queue got:
// with room for every line, or with its memory refused (a few dozen lines
// of room), and a console that stops taking lines, every service that ends
// is reaped at once; its line waits, and none is lost.
TEST(Faults, AStoppedConsoleLeavesNoZombieWhateverRoomTheLinesHave) {
  if (processState(getpid()) == '?') GTEST_SKIP() << "no /proc to count zombies with";
  for (const bool queueRefused : {false, true}) {
    SCOPED_TRACE(queueRefused ? "the line queue's memory refused" : "room for every line");
    Sandbox sandbox;
    const std::vector<std::string> names = numbered("exit1", 200);
    sandbox.listServices(names);
    LaunchOptions options;
    std::string why;
    if (queueRefused && !interpose(options, "VELMOR_REFUSE_FIRST_NOTHROW_NEW_FROM=1024", why)) {
      std::cout << "the line queue's memory refused not tried: " << why << "\n";
      continue;
    }
    options.pipeCapacity = 4096;
    options.timeout = std::chrono::seconds(30);
    // A zombie counts once it has stayed one for a while: one seen the
    // instant its service ended, before a reaper pass, is no fault, and
    // under an emulator services go on ending well into the hold.
    constexpr auto kStayed = std::chrono::milliseconds(400);
    std::map<pid_t, std::chrono::steady_clock::time_point> zombieSince;
    std::size_t mostStayed = 0;
    std::optional<std::chrono::steady_clock::time_point> heldSince;
    options.watch = [&](std::string_view /*output*/, pid_t launcher) {
      const auto now = std::chrono::steady_clock::now();
      if (!heldSince) heldSince = now;
      if (now - *heldSince > std::chrono::milliseconds(2000)) return false;
      std::map<pid_t, std::chrono::steady_clock::time_point> seen;
      std::size_t stayed = 0;
      for (const pid_t zombie : zombiesOf(launcher)) {
        const auto since = zombieSince.try_emplace(zombie, now).first->second;
        seen.emplace(zombie, since);
        if (now - since >= kStayed) ++stayed;
      }
      zombieSince = std::move(seen);
      mostStayed = std::max(mostStayed, stayed);
      return true;
    };
    const LaunchResult result = launch(sandbox, options);
    expectCleanExit(result);
    EXPECT_EQ(mostStayed, 0U) << "ended services stayed zombies while the console was stopped";
    std::vector<std::string> failures;
    for (const std::string& name : names) failures.push_back(failure(name, "exit status 1"));
    EXPECT_EQ(checkConsole(result.output, names, failures), "") << result.output;
  }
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
      ASSERT_TRUE(sandbox.awaitOut(name));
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

#if defined(__linux__)
// Under a data limit (heap, thread stacks and every private mapping count)
// a launcher with a starting thread per CPU refuses no start that one
// starting alone would make: its own threads and records give way, and a
// start that finds no memory for a child stack of its own makes its child
// on the starting thread's stack. A table of records too small for every
// service is made room in by reaping our own ended children.
TEST(Faults, UnderADataLimitItsOwnThreadsNeverCostAServiceItsStart) {
  if (VELMOR_SANITIZED) GTEST_SKIP() << "sanitizers map memory of their own up front";
  if (underEmulation())
    GTEST_SKIP() << "under " << emulator()
                 << ": the emulator's own memory counts against the limit";
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) GTEST_SKIP() << "no CPU affinity here";
  cpu_set_t one;
  CPU_ZERO(&one);
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  Sandbox sandbox;
  sandbox.addProgram("exit0", VELMOR_TEST_EXIT_STATUS);
  const std::vector<std::string> names(2000, "exit0");
  sandbox.writeManifest(manifestOf(names));
  const std::string refused = startFailure("exit0", systemErrorText(ENOMEM));
  for (const rlim_t kibibytes : {512U, 768U, 1024U, 1536U, 2048U, 4096U}) {
    SCOPED_TRACE("RLIMIT_DATA " + std::to_string(kibibytes) + " KiB");
    std::size_t failed[2] = {};
    for (const bool alone : {false, true}) {
      LaunchOptions options;
      options.limits = {{RLIMIT_DATA, kibibytes << 10}};
      if (alone) options.beforeExec = [one] { return sched_setaffinity(0, sizeof one, &one) == 0; };
      const LaunchResult result = launch(sandbox, options);
      expectCleanExit(result);
      const std::vector<std::string> failures = failureLines(result.output);
      EXPECT_EQ(checkConsole(result.output, names, failures), "");
      EXPECT_EQ(std::count(failures.begin(), failures.end(), refused),
                static_cast<std::ptrdiff_t>(failures.size()))
          << result.output;
      failed[alone ? 1 : 0] = failures.size();
      std::ofstream("/tmp/dl-" + std::to_string(kibibytes) + (alone ? "-one" : "-all"))
          << result.output;
    }
    EXPECT_LE(failed[0], failed[1]) << "refused with every CPU, and on one";
    // The services end at once: a start that finds every record taken, or
    // the memory for a stack gone, has our own ended children reaped, or
    // is made through vfork, and never needs to fail.
    EXPECT_EQ(failed[1], 0U) << "refused while ended children of ours waited to be reaped";
  }
}

#endif

#if defined(__linux__) && defined(__NR_mmap) && defined(__NR_writev)
// Once the manifest has been read, no memory can be mapped any more: a
// start that needs none (the linux backend's clone, vfork) is still made.
TEST(Faults, WithNoMemoryToMapEveryServiceIsStillStarted) {
  if (VELMOR_SANITIZED) GTEST_SKIP() << "sanitizers map memory for every allocation";
  if (!canListenToCalls()) GTEST_SKIP() << "no seccomp listener for the launcher's calls here";
  if (underEmulation()) GTEST_SKIP() << "under " << emulator() << ": seccomp filters the emulator";
  Sandbox sandbox;
  sandbox.addProgram("exit3", VELMOR_TEST_EXIT_STATUS);  // maps nothing
  const std::vector<std::string> names(2000, "exit3");
  sandbox.writeManifest(manifestOf(names));
  LaunchOptions options;
  options.timeout = std::chrono::seconds(60);
  options.beforeExec = [] { return listenToCalls({__NR_mmap, __NR_writev}); };
  int writes = 0;  // the banner's, then the first announcement's
  const LaunchResult result = launchServingCalls(sandbox, options, [&](const HeldCall& call) {
    if (call.number == __NR_writev) ++writes;
    return call.number == __NR_mmap && writes >= 2 ? ENOMEM : 0;
  });
  expectCleanExit(result);
  EXPECT_EQ(checkConsole(result.output, names,
                         std::vector<std::string>(names.size(), failure("exit3", "exit status 3"))),
            "")
      << result.output.substr(0, 2000);
}
#endif

TEST(Faults, AChildItNeverStartedDoesNotHoldItUp) {
  // Every run ends at once (no program is there), while a child inherited
  // across exec lives on: the launcher must not wait for that child.
  Sandbox sandbox;
  const std::vector<std::string> names = numbered("missing", 2000);
  sandbox.writeManifest(manifestOf(names));
  LaunchOptions options;
  options.foreignChild = std::chrono::seconds(60);
  options.timeout = std::chrono::seconds(20);
  const LaunchResult result = launch(sandbox, options);
  if (const auto foreign = sandbox.readOut("foreign.pid")) kill(std::stoi(*foreign), SIGKILL);
  expectCleanExit(result);
  int failed = 0;
  expectRanOrFailedOnce(sandbox, result, names, "no such file or directory", &failed);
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

#if defined(__linux__)
// Standard output a file on a full disk that gets space back while the
// launch goes on, as a 1 MiB tmpfs whose filler is removed once a write
// has been cut: the line cut short is finished before the next begins, so
// every line of the file is one the launcher writes, whole (lines that
// found no room at all are lost).
TEST(Faults, AFullDiskThatGetsSpaceBackStartsNoLineInsideAnother) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs of its own";
  Sandbox sandbox;
  // Services that fail at once fill the disk; those that wait for SIGTERM
  // fail once it has room again. Fewer under an emulator, where each start
  // costs an emulator's start too.
  std::vector<std::string> names = numbered("exit3", underEmulation() ? 500 : 3000);
  const std::vector<std::string> late = numbered("term3", 100);
  names.insert(names.end(), late.begin(), late.end());
  sandbox.listServices(names);
  const std::string disk = sandbox.path("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A mount namespace of its own: the tmpfs is gone with this process.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
      _exit(77);
    }
    // Filled but for one page: the console's writes fill it, and the one
    // that crosses into the next is cut short.
    const std::string filler = disk + "/filler";
    const int fill = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string page(4096, 'f');
    while (write(fill, page.data(), page.size()) > 0) {
    }
    close(fill);
    if (truncate(filler.c_str(), 1024 * 1024 - 4096) != 0) _exit(2);
    const std::string console = disk + "/console.txt";
    const pid_t launcher = fork();
    if (launcher == 0) {
      const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || dup2(out, 1) != 1 || chdir(sandbox.dir().c_str()) != 0) _exit(126);
      execl(VELMOR_BINARY, VELMOR_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    // Space comes back once the file has filled its page and lines have
    // gone on failing a while. Deadlines long enough for an emulator, so
    // that a launch that never fills the disk, or whose late services
    // never start, ends and fails rather than hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    struct stat before {};
    struct stat now {};
    for (int full = 0; full < 20 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const bool still = stat(console.c_str(), &now) == 0 && now.st_size == before.st_size;
      full = still && now.st_size >= 4096 ? full + 1 : 0;
      before = now;
    }
    unlink(filler.c_str());
    std::set<std::string> waiting(late.begin(), late.end());
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
      for (auto name = waiting.begin(); name != waiting.end();) {
        const std::optional<std::string> pid = sandbox.readOut(*name);
        if (pid && pid->ends_with('\n')) {
          kill(std::stoi(*pid), SIGTERM);
          name = waiting.erase(name);
        } else {
          ++name;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!waiting.empty()) kill(launcher, SIGKILL);
    int status = 0;
    waitpid(launcher, &status, 0);
    {
      std::ifstream in(console, std::ios::binary);
      std::ofstream copy(sandbox.path("out/console.txt"), std::ios::binary);
      copy << in.rdbuf();
      copy.close();  // _exit flushes nothing
      if (!copy) _exit(101);
    }
    if (!waiting.empty()) _exit(102);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs of its own can be mounted here";
  EXPECT_NE(WEXITSTATUS(status), 102) << "a late service never started";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto output = sandbox.readOut("console.txt");
  ASSERT_TRUE(output);
  std::set<std::string> valid = {std::string(kBanner), std::string(kRunning)};
  for (const std::string& name : names) {
    valid.insert(std::string(kStarting) + name);
    valid.insert(failure(name, "exit status 3"));
  }
  std::size_t count = 0;
  for (const std::string& line : lines(*output)) {
    ++count;
    EXPECT_TRUE(valid.count(line) == 1)
        << "line " << count << " is no line of the launcher's: " << line;
    if (HasFailure()) break;
  }
  EXPECT_GT(output->size(), 2U * 4096) << "space never came back";
  EXPECT_LT(count, 2 * names.size() + 2) << "no line was ever cut or lost: the disk never filled";
}
#endif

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
  allowForSanitizerUnderFilter(options);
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

// A descriptor the launcher inherits reaches no service, wherever it lies:
// above a soft limit lowered after it was opened, above the hard one, and
// with the one-call way of marking them (close_range) refused.
TEST(Faults, NoServiceInheritsADescriptorAboveTheLimits) {
  std::string why;
  const HighDescriptor high = descriptorAboveLoweredLimits(why);
  if (high.number < 0) GTEST_SKIP() << why;
  const rlim_t low = high.lowered;
  const struct {
    const char* what;
    rlim_t soft;
    rlim_t hard;  // 0: unchanged
    std::vector<std::pair<long, int>> refused;
  } cases[] = {
    {"soft limit lowered", low, 0, {}},
    {"both limits lowered", low, low, {}},
#if defined(__NR_close_range)
    {"close_range refused, ENOSYS", low, 0, {{__NR_close_range, ENOSYS}}},
    {"close_range refused, EPERM", low, low, {{__NR_close_range, EPERM}}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.refused.empty() && underEmulation()) {
      std::cout << c.what << " not tried under " << emulator()
                << ": the filter would see the emulator's own calls\n";
      continue;
    }
    if (!c.refused.empty() && !canRefuseCalls()) {
      std::cout << c.what << " not tried: no seccomp filter for the launcher on this system\n";
      continue;
    }
    Sandbox sandbox;
    sandbox.addService("record");
    sandbox.addService("exit3");
    sandbox.writeManifest(manifestOf({"record", "exit3"}));
    LaunchOptions options;
    options.environment = std::vector<std::string>{};
    for (char** entry = environ; *entry != nullptr; ++entry)
      options.environment->emplace_back(*entry);
    options.leakDescriptor = true;
    options.leakedDescriptor = high.number;
    if (c.hard != 0) options.limits = {{RLIMIT_NOFILE, c.hard}};
    options.softDescriptorLimit = c.soft;
    options.refusedCalls = c.refused;
    const LaunchResult result = launch(sandbox, options);
    expectCleanExit(result);
    EXPECT_EQ(checkConsole(result.output, {"record", "exit3"}, {failure("exit3", "exit status 3")}),
              "")
        << result.output;
    const auto report = sandbox.readOut("record.txt");
    ASSERT_TRUE(report) << result.output;
    EXPECT_NE(report->find("fds 0 1 2 \n"), std::string::npos) << *report;
  }
}

// Where the kernel or a sandbox refuses a call with ENOSYS or EPERM, starts
// take the plainer way and still report the truth.
TEST(Faults, RefusedCallsFallBackToPlainerOnes) {
  if (underEmulation())
    GTEST_SKIP() << "under " << emulator() << ": the filter would see the emulator's own calls";
  if (!canRefuseCalls()) GTEST_SKIP() << "no seccomp filter for the launcher on this system";
  struct Refusal {
    const char* what;
    std::vector<std::pair<long, int>> refused;
    bool processOne = false;  // which waits for signals through a descriptor where it can
    // Every start through a pipe (no shared-memory clone), so that every
    // service would inherit a pipe not made close-on-exec.
    bool throughPipes = false;
  };
  const std::vector<Refusal> cases = {
#if defined(__NR_pipe2)
    {"pipe2 with flags, ENOSYS", {{__NR_pipe2, ENOSYS}}},
    {"pipe2 with flags, EPERM", {{__NR_pipe2, EPERM}}},
    {"every pipe2, ENOSYS", {{kEveryPipe2, ENOSYS}}},
    {"every pipe2, EPERM", {{kEveryPipe2, EPERM}}},
    {"pipe2 with flags, ENOSYS, every start through a pipe", {{__NR_pipe2, ENOSYS}}, false, true},
    {"every pipe2, EPERM, every start through a pipe", {{kEveryPipe2, EPERM}}, false, true},
#endif
#if defined(__NR_close_range)
    {"close_range, ENOSYS", {{__NR_close_range, ENOSYS}}},
    {"close_range, EPERM", {{__NR_close_range, EPERM}}},
#endif
#if defined(__NR_signalfd4)
    {"signalfd4, EPERM, as process 1", {{__NR_signalfd4, EPERM}}, true},
#endif
#if defined(__NR_ppoll) && defined(__NR_poll)
    {"poll and ppoll, EPERM, as process 1", {{__NR_poll, EPERM}, {__NR_ppoll, EPERM}}, true},
#elif defined(__NR_ppoll)
    {"ppoll, EPERM, as process 1", {{__NR_ppoll, EPERM}}, true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (const std::string why = whyRowCannotRun(c.processOne, c.throughPipes); !why.empty()) {
      std::cout << c.what << " not tried: " << why << "\n";
      continue;
    }
    const bool noPipe =
        c.throughPipes && std::any_of(c.refused.begin(), c.refused.end(), [](const auto& refused) {
          return refused.first == kEveryPipe2;
        });
    if (noPipe && kThreadSanitizer) {
      std::cout << c.what << " not tried: " << kVforkIsForkUnderThreadSanitizer << "\n";
      continue;
    }
    Sandbox sandbox;
    for (const char* name : {"exit3", "exit0", "signal9", "record", "nap300"}) {
      sandbox.addService(name);
    }
    sandbox.addFile("noshebang", "echo hello\n");
    // One that lives a while, in which a launcher that spins would show it.
    const std::vector<std::string> names = {"exit3",   "missing", "exit0", "noshebang",
                                            "signal9", "record",  "nap300"};
    sandbox.writeManifest(manifestOf(names));
    LaunchOptions options;
    options.pidNamespace = c.processOne;
    options.refusedCalls = c.refused;
    options.refuseSharedMemoryClone = c.throughPipes;
    options.leakDescriptor = true;
    allowForSanitizerUnderFilter(options);
    const LaunchResult result = launch(sandbox, options);
    expectCleanExit(result);
    EXPECT_EQ(checkConsole(result.output, names,
                           {failure("exit3", "exit status 3"),
                            startFailure("missing", "no such file or directory"),
                            startFailure("noshebang", "exec format error"),
                            failure("signal9", "signal: killed")}),
              "")
        << result.output;
    // Spinning, it would use most of the 300 ms.
    if (c.processOne) {
      EXPECT_LT(result.cpuMs, 150) << "CPU time used";
    }
    const auto report = sandbox.readOut("record.txt");
    ASSERT_TRUE(report) << result.output;
    EXPECT_NE(report->find("fds 0 1 2 \n"), std::string::npos) << *report;
  }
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

  bool orphanReaped = false;
  std::thread stopper([&] {
    ASSERT_TRUE(sandbox.awaitOut("term3"));
    ASSERT_TRUE(sandbox.awaitOut("launcher.pid"));
    ASSERT_TRUE(sandbox.awaitOut("orphan100.orphan"));
    const pid_t launcher = std::stoi(*sandbox.readOut("launcher.pid"));
    const pid_t orphan = std::stoi(*sandbox.readOut("orphan100.orphan"));
    // The orphan ends after 100 ms, with the launcher as its parent: it
    // must be reaped while the launcher runs on. Until then its pid stays.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!orphanReaped && std::chrono::steady_clock::now() < deadline) {
      orphanReaped = kill(orphan, 0) != 0 && errno == ESRCH;
      if (!orphanReaped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(launcher, SIGTERM);
  });
  const LaunchResult result = launch(sandbox, options);
  stopper.join();
  ASSERT_FALSE(result.timedOut) << result.output;
  ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 128 + SIGTERM) << result.output;
  EXPECT_EQ(checkConsole(result.output, names, {failure("term3", "exit status 3")}), "")
      << result.output;
  EXPECT_TRUE(orphanReaped) << "the orphan was never reaped";
}

// Process 1 and the four signals it passes on.

struct PassedOn {
  int signal;
  const char* text;  // the failure line's reason for a service it ends
};

const PassedOn kPassedOn[] = {
    {SIGTERM, "signal: terminated"},
    {SIGINT, "signal: interrupt"},
    {SIGHUP, "signal: hangup"},
    {SIGQUIT, "signal: quit"},
};

// When the signal comes, as the launcher sees it.
enum class Moment {
  AtExec,           // pending, blocked, when the launcher is executed
  ReadingManifest,  // the manifest, a FIFO, is half written
  Launching,        // the first program runs, the others are not started yet
  Running,          // every program runs
};

const char* nameOf(Moment moment) {
  switch (moment) {
    case Moment::AtExec:
      return "pending and blocked at exec";
    case Moment::ReadingManifest:
      return "while the manifest is read";
    case Moment::Launching:
      return "during the launch";
    case Moment::Running:
      return "once every program runs";
  }
  return "?";
}

// Services that a passed-on signal ends by its default action. One it never
// reaches ends by itself after this long, with no line: a case whose signal
// is lost fails within this bound, and the table stops at the first that
// fails.
constexpr const char* kHold = "hold10000";

/// The services of one case. During the launch, the console is a pipe of
/// one page that the test does not read until the signal has been sent:
/// the launcher writes each announcement before that program's start, so
/// the first program runs and the announcements of most others wait in a
/// full pipe; their programs start after the signal.
std::vector<std::string> servicesFor(Moment moment) {
  std::vector<std::string> names;
  if (moment == Moment::Launching) {
    names.push_back(std::string(kHold) + "-first");
    for (int i = 0; i < 60; ++i) {
      names.push_back(std::string(kHold) + "-" + std::to_string(i) + "-" + std::string(200, 'x'));
    }
    return names;
  }
  for (int i = 0; i < 8; ++i) names.push_back(std::string(kHold) + "-" + std::to_string(i));
  return names;
}

/// Opens the FIFO at `path` for writing once a reader has opened it; -1 if
/// none has within `limit`.
int openFifoForWriting(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = write(fd, data.data(), data.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

/// Whether `signal` is pending for process `pid`, from /proc.
bool isPending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool pending = false;
  while (std::getline(status, line)) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      pending = pending || ((mask >> (signal - 1)) & 1) != 0;
    }
  }
  return pending;
}

/// The pid, outside its namespace, of the child of `launcher` whose pid in
/// the namespace is `inner`; -1 if there is none.
pid_t outerPidOf(pid_t launcher, pid_t inner) {
  const std::string tasks = "/proc/" + std::to_string(launcher) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream children(tasks + "/" + entry->d_name + "/children");
    for (pid_t child = 0; found < 0 && children >> child;) {
      std::ifstream status("/proc/" + std::to_string(child) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (!line.starts_with("NSpid:")) continue;
        if (line.ends_with("\t" + std::to_string(inner))) found = child;
        break;
      }
    }
  }
  closedir(dir);
  return found;
}

/// Waits until process `pid` has ended (a zombie, or gone); false after
/// `limit`.
bool awaitEnd(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    if (line.substr(line.rfind(')') + 1).starts_with(" Z")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

/// A pseudo-terminal whose slave becomes the launcher's controlling
/// terminal; closing the master hangs it up.
class Terminal {
 public:
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) {
      if (const char* name = ptsname(master_)) slave_ = name;
    }
  }
  ~Terminal() { hangUp(); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ready() const { return !slave_.empty(); }
  const std::string& slave() const { return slave_; }
  /// What the terminal's driver does on a typed character or a hang-up:
  /// signal the foreground process group, from the kernel.
  void generate(int signal) {
    if (signal == SIGHUP) {
      hangUp();
      return;
    }
    const char key = signal == SIGINT ? '\x03' : '\x1c';  // ^C, ^\ by default
    ASSERT_EQ(write(master_, &key, 1), 1);
  }

 private:
  void hangUp() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  int master_ = -1;
  std::string slave_;
};

struct ProcessOneCase {
  const PassedOn& passed;
  Moment moment;
  bool sharesGroup;           // in its parent's group, as unshare --fork in a script leaves it
  Terminal* terminal;         // the signal comes from a terminal's driver, not a process
  bool toMainThread = false;  // sent to the launcher's main thread alone (tgkill)
  bool takerHeld = false;     // the thread that takes it runs on only later
};

/// Runs one case; every service must end by the signal, with its line, and
/// the launcher exit 128 + N, its parent outside the namespace untouched.
void runProcessOneCase(const ProcessOneCase& c) {
  const int signal = c.passed.signal;
  Sandbox sandbox;
  const std::vector<std::string> names = servicesFor(c.moment);
  for (const std::string& name : names) sandbox.addService(name);
  const std::string manifest = manifestOf(names);
  if (c.moment == Moment::ReadingManifest) {
    ASSERT_EQ(mkfifo(sandbox.path("manifest.json").c_str(), 0600), 0);
  } else {
    sandbox.writeManifest(manifest);
  }

  LaunchOptions options;
  options.pidNamespace = true;
  options.sharesGroupWithParent = c.sharesGroup;
  options.timeout = std::chrono::seconds(40);
  if (c.terminal != nullptr) options.controllingTerminal = c.terminal->slave();
  if (c.takerHeld) {
    std::string why;
    ASSERT_TRUE(interpose(options, "VELMOR_HOLD_TAKEN_SIGNAL_MS=300", why)) << why;
  }
  const auto send = [&](pid_t launcher) {
    if (c.terminal != nullptr) {
      c.terminal->generate(signal);
    } else if (c.toMainThread) {
#if defined(SYS_tgkill)
      ASSERT_EQ(syscall(SYS_tgkill, launcher, launcher, signal), 0);
#endif
    } else {
      ASSERT_EQ(kill(launcher, signal), 0);
    }
  };
  switch (c.moment) {
    case Moment::AtExec:
      // Blocked as the issue measured them, the four at once.
      options.blockedSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
      options.pendingSignals = {signal};
      break;
    case Moment::ReadingManifest:
      options.beforeReading = [&](pid_t launcher) {
        const int fd = openFifoForWriting(sandbox.path("manifest.json"), std::chrono::seconds(20));
        ASSERT_GE(fd, 0) << "the launcher never opened its manifest";
        const std::size_t half = manifest.size() / 2;
        EXPECT_TRUE(writeAll(fd, std::string_view(manifest).substr(0, half)));
        send(launcher);
        EXPECT_TRUE(writeAll(fd, std::string_view(manifest).substr(half)));
        close(fd);
      };
      break;
    case Moment::Launching:
      options.pipeCapacity = 4096;
      options.beforeReading = [&](pid_t launcher) {
        ASSERT_TRUE(sandbox.awaitOut(names.front()));
        // Most announcements wait in the full pipe: their programs are not
        // started yet.
        ASSERT_FALSE(sandbox.readOut(names.back()).has_value());
        const pid_t first = outerPidOf(launcher, std::stoi(*sandbox.readOut(names.front())));
        ASSERT_GT(first, 0);
        send(launcher);
        // A terminal's driver signals the group a moment after the key: the
        // first program's end shows that it has.
        ASSERT_TRUE(awaitEnd(first, std::chrono::seconds(20)));
        ASSERT_FALSE(sandbox.readOut(names.back()).has_value());
      };
      break;
    case Moment::Running:
      if (c.toMainThread) {
        // Once the launch is over: every program runs, the running line
        // is out, and the main thread has had a while to end its last
        // start.
        options.watch = [&, sent = false](std::string_view output, pid_t launcher) mutable {
          if (!sent && output.find(kRunning) != std::string_view::npos &&
              std::all_of(names.begin(), names.end(),
                          [&](const std::string& name) { return sandbox.awaitOut(name); })) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            send(launcher);
            sent = true;
          }
          return false;
        };
        break;
      }
      options.beforeReading = [&](pid_t launcher) {
        for (const std::string& name : names) ASSERT_TRUE(sandbox.awaitOut(name)) << name;
        send(launcher);
      };
      break;
  }
  const LaunchResult result = launch(sandbox, options);
  ASSERT_FALSE(result.timedOut) << result.output;
  // The parent outside passes the launcher's status on; it would have ended
  // by the signal had the launcher sent it to its process group.
  ASSERT_TRUE(WIFEXITED(result.status))
      << "the parent outside the namespace ended by signal " << WTERMSIG(result.status);
  EXPECT_EQ(WEXITSTATUS(result.status), 128 + signal) << result.output;
  std::vector<std::string> failures;
  for (const std::string& name : names) failures.push_back(failure(name, c.passed.text));
  EXPECT_EQ(checkConsole(result.output, names, failures), "") << result.output;
}

// As process 1 where no thread can be made (every clone3 refused with
// EAGAIN, as a process limit refuses threads), the main thread alone
// reaps, passes signals on and writes the console: a console that stops
// taking lines must not hold up SIGTERM's passing on to the service that
// runs.
#if defined(__NR_clone3)
TEST(Faults, AsProcessOneAloneASignalIsPassedOnWhileTheConsoleIsStopped) {
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  if (!canRefuseCalls()) GTEST_SKIP() << "no seccomp filter here to refuse threads with";
  Sandbox sandbox;
  LaunchOptions options;
  options.refusedCalls = {{__NR_clone3, EAGAIN}};
  allowForSanitizerUnderFilter(options);
  // One service that runs; then names long enough that a few of their
  // failure lines fill the pipe.
  std::vector<std::string> names = {std::string(kHold) + "-0"};
  for (int i = 0; i < 40; ++i)
    names.push_back("missing-" + std::to_string(i) + std::string(1000, 'm'));
  sandbox.addService(names.front());
  sandbox.writeManifest(manifestOf(names));
  options.pidNamespace = true;
  options.pipeCapacity = 4096;
  options.timeout = std::chrono::seconds(30);
  bool promptly = false;
  std::optional<std::chrono::steady_clock::time_point> sent;
  options.watch = [&](std::string_view /*output*/, pid_t launcher) {
    if (sent) return std::chrono::steady_clock::now() - *sent < std::chrono::seconds(3);
    const auto pid = sandbox.readOut(names.front());
    if (!pid || !pid->ends_with('\n')) return true;
    // The console has been stopped a while: the pipe is full by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t service = outerPidOf(launcher, std::stoi(*pid));
    EXPECT_EQ(kill(launcher, SIGTERM), 0);
    sent = std::chrono::steady_clock::now();
    promptly = service > 0 && awaitEnd(service, std::chrono::seconds(1));
    return true;
  };
  const LaunchResult result = launch(sandbox, options);
  EXPECT_TRUE(promptly) << "SIGTERM waited for the console";
  ASSERT_FALSE(result.timedOut) << result.output;
  ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 128 + SIGTERM);
  const std::vector<std::string> failed = failureLines(result.output);
  EXPECT_EQ(failed.size(), names.size()) << result.output.substr(0, 2000);
  EXPECT_EQ(std::count(failed.begin(), failed.end(), failure(names.front(), "signal: terminated")),
            1);
}
#endif

TEST(Faults, AsProcessOneASignalSentAtAnyMomentReachesEveryService) {
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  for (const PassedOn& passed : kPassedOn) {
    // Emulated, every start is a fork, and qemu-user's fork can deadlock in
    // the child of a many-threaded program: a few of the table's hundreds
    // of starts would hit it.
    if (underEmulation() && passed.signal != SIGTERM) {
      std::cout << "signal " << passed.signal << " not tried under " << emulator()
                << ": its fork can deadlock in the child of a many-threaded program\n";
      continue;
    }
    for (const Moment moment :
         {Moment::AtExec, Moment::ReadingManifest, Moment::Launching, Moment::Running}) {
      for (const bool sharesGroup : {false, true}) {
        if (underEmulation() && sharesGroup) continue;
        SCOPED_TRACE(std::string("signal ") + std::to_string(passed.signal) + ", " +
                     nameOf(moment) + (sharesGroup ? ", in its parent's group" : ", own session"));
        runProcessOneCase({passed, moment, sharesGroup, nullptr});
        if (HasFailure()) return;
      }
    }
#if defined(SYS_tgkill)
    // No thread but the one it was sent to can take it: while the manifest
    // is read, and once the launch is over, when the main thread starts no
    // program any more.
    for (const Moment moment : {Moment::ReadingManifest, Moment::Running}) {
      SCOPED_TRACE(std::string("signal ") + std::to_string(passed.signal) +
                   " to the main thread alone, " + nameOf(moment));
      runProcessOneCase({passed, moment, false, nullptr, true});
      if (HasFailure()) return;
    }
#endif
  }
}

TEST(Faults, AsProcessOneATerminalsSignalReachesServicesStartedAfterIt) {
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  for (const PassedOn& passed : kPassedOn) {
    if (passed.signal == SIGTERM) continue;  // no terminal sends it
    for (const Moment moment : {Moment::ReadingManifest, Moment::Launching, Moment::Running}) {
      SCOPED_TRACE(std::string("signal ") + std::to_string(passed.signal) + " from a terminal, " +
                   nameOf(moment));
      Terminal terminal;
      if (!terminal.ready()) GTEST_SKIP() << "no pseudo-terminal here";
      runProcessOneCase({passed, moment, false, &terminal});
      if (HasFailure()) return;
    }
    // Taken by the launcher once its first programs have it, and recorded
    // only some time later: the starts that end meanwhile must still see it.
    SCOPED_TRACE(std::string("signal ") + std::to_string(passed.signal) +
                 " from a terminal, during the launch, its taker held before recording it");
    LaunchOptions probe;
    if (!interpose(probe, "", why)) {
      std::cout << "signal " << passed.signal << " with its taker held not tried: " << why << "\n";
      continue;
    }
    Terminal terminal;
    runProcessOneCase({passed, Moment::Launching, false, &terminal, false, true});
    if (HasFailure()) return;
  }
}

// The narrowest moment for a terminal's signal: after the start of the
// first program has begun and before its process exists, so that the
// group the terminal signals does not hold it yet. Its clone is held in
// the kernel until the terminal has signalled the group, which a witness
// in the group (a child the launcher did not start, pid 2 of its
// namespace) shows by ending; the start must then pass the signal on
// itself, however late a thread would run the launcher's handler.
TEST(Faults, AsProcessOneATerminalsSignalJustBeforeAStartsChildExistsReachesIt) {
  if (!canHoldStartsAtClone()) GTEST_SKIP() << "no seccomp listener for the launcher's clones here";
  if (kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer's runtime clones a thread of its own as a process is cloned";
  }
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  if (underEmulation()) GTEST_SKIP() << "under " << emulator() << ": seccomp filters the emulator";
  for (const PassedOn& passed : kPassedOn) {
    if (passed.signal != SIGINT && passed.signal != SIGQUIT) continue;
    SCOPED_TRACE(std::string("signal ") + std::to_string(passed.signal) + " from a terminal");
    Terminal terminal;
    if (!terminal.ready()) GTEST_SKIP() << "no pseudo-terminal here";
    Sandbox sandbox;
    const std::vector<std::string> names = {std::string(kHold) + "-0", std::string(kHold) + "-1"};
    for (const std::string& name : names) sandbox.addService(name);
    sandbox.writeManifest(manifestOf(names));

    LaunchOptions options;
    options.pidNamespace = true;
    options.controllingTerminal = terminal.slave();
    options.timeout = std::chrono::seconds(40);
    allowForSanitizerUnderFilter(options);
    options.beforeExec = [] {
      const pid_t witness = fork();
      if (witness == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGQUIT);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        int taken = 0;
        sigwait(&set, &taken);
        _exit(0);
      }
      return witness > 0 && holdStartsAtClone();
    };
    std::atomic<bool> done{false};
    std::thread server;
    bool signalled = false;
    options.beforeReading = [&](pid_t launcher) {
      const int listener = takeListener(launcher, std::chrono::seconds(20));
      ASSERT_GE(listener, 0) << "no listener in the launcher";
      server = std::thread([&, listener, launcher] {
        serveClones(
            listener,
            [&] {
              const pid_t witness = outerPidOf(launcher, 2);
              terminal.generate(passed.signal);
              signalled = witness > 0 && awaitEnd(witness, std::chrono::seconds(20));
            },
            done);
        close(listener);
      });
    };
    const LaunchResult result = launch(sandbox, options);
    done = true;
    if (server.joinable()) server.join();
    ASSERT_FALSE(result.timedOut) << result.output;
    ASSERT_TRUE(signalled) << "the terminal's signal never reached the witness";
    ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), 128 + passed.signal) << result.output;
    std::vector<std::string> failures;
    for (const std::string& name : names) failures.push_back(failure(name, passed.text));
    EXPECT_EQ(checkConsole(result.output, names, failures), "") << result.output;
    if (HasFailure()) return;
  }
}

#if defined(__linux__) && defined(__NR_kill)
/// Makes a process in the pid namespace of `launcher` (process 1 there,
/// `launcher` outside) that asks the kernel for pid `wanted` there. It
/// writes "pid N\n" to `report`, its pid in the namespace, then "TERM\n"
/// should SIGTERM reach it, and lives on for a few seconds. Returns the
/// process the test waits for.
pid_t claimPid(pid_t launcher, pid_t wanted, int report) {
  const std::string ns = "/proc/" + std::to_string(launcher) + "/ns/pid";
  char last[32];
  const int lastLength = std::snprintf(last, sizeof last, "%d", static_cast<int>(wanted - 1));
  static int reportFd;
  reportFd = report;
  const pid_t outside = fork();
  if (outside != 0) return outside;
  const int nsFd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0 || setns(nsFd, CLONE_NEWPID) != 0) _exit(2);
  const pid_t inside = fork();  // in the namespace
  if (inside != 0) {
    waitpid(inside, nullptr, 0);
    _exit(0);
  }
  const int lastPid = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (lastPid < 0 || write(lastPid, last, static_cast<std::size_t>(lastLength)) != lastLength) {
    _exit(3);
  }
  close(lastPid);
  const pid_t claimant = fork();
  if (claimant != 0) {
    waitpid(claimant, nullptr, 0);
    _exit(0);
  }
  signal(SIGTERM, [](int) {
    (void)!write(reportFd, "TERM\n", 5);
    _exit(0);
  });
  char line[32];
  const int length = std::snprintf(line, sizeof line, "pid %d\n", static_cast<int>(getpid()));
  (void)!write(report, line, static_cast<std::size_t>(length));
  sleep(5);
  _exit(0);
}

// A child that ends before its start is over keeps its pid until the start
// has finished with it: a signal its starter sends it (one passed on before
// the child existed) reaches that child or nothing, never a process given
// its pid since. The starter's signal is held in the kernel until the
// child has ended and a process in the namespace has asked for its pid.
TEST(Faults, AsProcessOneAStartersSignalReachesItsChildAndNoOther) {
  if (!canListenToCalls()) GTEST_SKIP() << "no seccomp listener for the launcher's calls here";
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  if (underEmulation()) GTEST_SKIP() << "under " << emulator() << ": seccomp filters the emulator";
  Sandbox sandbox;
  const std::string first = std::string(kHold) + "-first";
  // Programs that exit 0 at once, announced in more than a pipe of one
  // page takes: they start once the test reads.
  // A run the signal does not end, so that a reaper has one to wait for.
  const std::string immune = "immune1500";
  std::vector<std::string> names = {first, immune};
  sandbox.addService(first);
  sandbox.addService(immune);
  for (int i = 0; i < 20; ++i) {
    names.push_back("late-" + std::to_string(i) + "-" + std::string(200, 'x') + "-0");
    sandbox.addProgram(names.back(), VELMOR_TEST_EXIT_STATUS);
  }
  sandbox.writeManifest(manifestOf(names));

  LaunchOptions options;
  options.pidNamespace = true;
  options.pipeCapacity = 4096;
  options.timeout = std::chrono::seconds(40);
  allowForSanitizerUnderFilter(options);
  options.beforeExec = [] { return listenToCalls({__NR_kill}); };
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  fcntl(report[0], F_SETFL, O_NONBLOCK);
  pid_t child = -1;
  pid_t claimant = -1;
  std::atomic<pid_t> launcherPid{-1};
  const LaunchResult result = launchServingCalls(
      sandbox, options,
      [&](const HeldCall& call) {
        const auto target = static_cast<pid_t>(call.args[0]);
        if (target <= 0 || claimant > 0) return 0;  // kill(-1, ...) passes on
        child = target;
        // Let the child end, and a reaper that would reap it do so.
        const pid_t outer = outerPidOf(launcherPid, target);
        if (outer > 0) awaitEnd(outer, std::chrono::seconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        claimant = claimPid(launcherPid, target, report[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 0;
      },
      [&](pid_t launcher) {
        launcherPid = launcher;
        ASSERT_TRUE(sandbox.awaitOut(first));
        ASSERT_TRUE(sandbox.awaitOut(immune));
        const pid_t firstPid = outerPidOf(launcher, std::stoi(*sandbox.readOut(first)));
        ASSERT_GT(firstPid, 0);
        ASSERT_EQ(kill(launcher, SIGTERM), 0);
        ASSERT_TRUE(awaitEnd(firstPid, std::chrono::seconds(20)));
      });
  if (claimant > 0) waitpid(claimant, nullptr, 0);
  char got[256] = {};
  const ssize_t length = read(report[0], got, sizeof got - 1);
  close(report[0]);
  close(report[1]);
  ASSERT_FALSE(result.timedOut) << result.output;
  ASSERT_GT(child, 0) << "the late start sent its child no signal";
  ASSERT_GT(length, 0) << "no process claimed the pid";
  const std::string claimed(got, static_cast<std::size_t>(length));
  EXPECT_EQ(claimed.find("TERM"), std::string::npos) << claimed;
  EXPECT_NE(claimed, "pid " + std::to_string(child) + "\n")
      << "the child's pid was free before its start had ended";
  ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 128 + SIGTERM);
  // The late programs may end by the signal or before it reaches them.
  const std::vector<std::string> failures = failureLines(result.output);
  for (const std::string& line : failures)
    EXPECT_TRUE(line.ends_with(": signal: terminated")) << line;
  EXPECT_EQ(std::count(failures.begin(), failures.end(), failure(first, "signal: terminated")), 1);
  EXPECT_EQ(checkConsole(result.output, names, failures), "") << result.output;
}
#endif

#if defined(__linux__) && defined(__NR_rt_sigtimedwait) && defined(__NR_waitid) && \
    defined(__NR_writev)
// A call interrupted (EINTR) is made again wherever the launcher waits or
// writes: its wait for children and signals, its looks at ended children,
// its console writes. A signal handler installed without SA_RESTART, or a
// stop and continue, interrupts them so; here the kernel answers every
// other call of each with EINTR, before it runs.
/// The process that thread `tid` belongs to; -1 when it is gone.
pid_t processOf(pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Tgid:")) return std::stoi(line.substr(5));
  }
  return -1;
}

/// What each descriptor of process `pid` refers to, one a line.
std::string descriptorsOf(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return {};
  std::string all;
  while (const dirent* entry = readdir(dir)) {
    char target[256] = {};
    if (readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0) {
      all += target;
      all += '\n';
    }
  }
  closedir(dir);
  return all;
}

// Whether descriptor `fd` of process `pid` is a pipe.
bool isPipe(pid_t pid, int fd) {
  char target[64] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  return readlink(link.c_str(), target, sizeof target - 1) > 0 &&
         std::string_view(target).starts_with("pipe:");
}

TEST(Faults, InterruptedCallsLoseNothing) {
  if (!canListenToCalls()) GTEST_SKIP() << "no seccomp listener for the launcher's calls here";
  if (underEmulation()) GTEST_SKIP() << "under " << emulator() << ": seccomp filters the emulator";
  struct Interrupted {
    const char* what;
    std::vector<long> calls;    // every other one of each fails with EINTR
    bool throughPipes = false;  // every start through a pipe, its report read
    bool processOne = false;    // which waits for signals in a poll where it can
  };
  const std::vector<Interrupted> cases = {
    {"the waits, takes and writes", {__NR_rt_sigtimedwait, __NR_waitid, __NR_writev}},
    {"the reads, every start through a pipe", {__NR_read}, true},
#if defined(__NR_poll) && defined(__NR_ppoll)
    {"the polls, as process 1", {__NR_poll, __NR_ppoll}, false, true},
#elif defined(__NR_ppoll)
    {"the polls, as process 1", {__NR_ppoll}, false, true},
#endif
  };
  for (const Interrupted& c : cases) {
    SCOPED_TRACE(c.what);
    if (const std::string why = whyRowCannotRun(c.processOne, c.throughPipes); !why.empty()) {
      std::cout << c.what << " not tried: " << why << "\n";
      continue;
    }
    if (c.processOne && !VELMOR_HAVE_SIGNALFD) {
      std::cout << c.what << " not tried: signals are taken by sigwait alone here, in no poll\n";
      continue;
    }
    Sandbox sandbox;
    // One that lives a moment, so that the reaper waits however quickly the
    // others end.
    const std::vector<std::string> names = {"exit3", "signal9", "missing",
                                            "exit0", "exit7",   "nap200"};
    for (const std::string& name : names) {
      if (name == "signal9" || name == "nap200") sandbox.addService(name);
      if (name.starts_with("exit")) sandbox.addProgram(name, VELMOR_TEST_EXIT_STATUS);
    }
    sandbox.writeManifest(manifestOf(names));
    LaunchOptions options;
    options.timeout = std::chrono::seconds(20);
    options.pidNamespace = c.processOne;
    options.refuseSharedMemoryClone = c.throughPipes;
    allowForSanitizerUnderFilter(options);
    const std::vector<long> calls = c.calls;
    options.beforeExec = [calls] { return listenToCalls(calls); };
    std::map<long, int> interrupted;
    bool watchKept = true;
    const LaunchResult result = launchServingCalls(
        sandbox, options,
        [&](const HeldCall& call) {
          // The launcher's own calls, not its services' (which the filter
          // reaches too).
          if (processOf(call.pid) != call.launcher) return 0;
          // Reads of pipes alone: the dynamic loader's of the libraries
          // are not the launcher's to retry.
          if (call.number == __NR_read && !isPipe(call.pid, static_cast<int>(call.args[0]))) {
            return 0;
          }
          return interrupted[call.number]++ % 2 == 0 ? EINTR : 0;
        },
        [&](pid_t launcher) {
          if (!c.processOne) return;
          // Once the long service runs, its wait interrupted many times over:
          // the signal watch is still held, never given up for a refusal.
          ASSERT_TRUE(sandbox.awaitOut("nap200"));
          watchKept = descriptorsOf(launcher).find("anon_inode:[signalfd]") != std::string::npos;
        });
    expectCleanExit(result);
    long made = 0;
    for (const long call : calls) made += interrupted[call];
    EXPECT_GE(made, 1) << "no such call was made";
    EXPECT_TRUE(watchKept) << "the signal watch was given up for an interrupted poll";
    EXPECT_EQ(checkConsole(result.output, names,
                           {failure("exit3", "exit status 3"), failure("signal9", "signal: killed"),
                            startFailure("missing", "no such file or directory"),
                            failure("exit7", "exit status 7")}),
              "")
        << result.output;
  }
}
#endif

#if defined(__linux__)
// While a passed-on signal waits for a start in flight to end (its program
// might miss it otherwise), no other start begins: the signal goes out as
// soon as that one ends, however many starts the launch has left. The
// launcher runs on two CPUs, so two threads start programs; one start is
// held in the kernel at its clone while the signal comes, and the other
// thread may finish the one start it has begun, and begin no other.
TEST(Faults, AsProcessOneASignalWaitingForAStartHoldsNewStartsBack) {
  if (!canHoldStartsAtClone()) GTEST_SKIP() << "no seccomp listener for the launcher's clones here";
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  if (underEmulation()) GTEST_SKIP() << "under " << emulator() << ": seccomp filters the emulator";
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) {
    GTEST_SKIP() << "one CPU: the launcher starts on one thread, which the held start holds";
  }
  cpu_set_t two;
  CPU_ZERO(&two);
  for (std::size_t cpu = 0, chosen = 0; cpu < CPU_SETSIZE && chosen < 2; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) {
      CPU_SET(cpu, &two);
      ++chosen;
    }
  }
  Sandbox sandbox;
  const std::vector<std::string> names = numbered(kHold, 100);
  sandbox.listServices(names);
  LaunchOptions options;
  options.pidNamespace = true;
  options.timeout = std::chrono::seconds(60);
  allowForSanitizerUnderFilter(options);
  options.beforeExec = [two] {
    return sched_setaffinity(0, sizeof two, &two) == 0 && holdStartsAtClone();
  };
  std::atomic<bool> released{false};
  std::atomic<bool> holding{false};
  std::atomic<int> made{0};  // processes let through
  int before = -1;
  int after = -1;
  const auto answer = [&](const HeldCall& call) {
    if (!makesProcess(call)) return 0;
    // The first start made once a program runs is held.
    if (!holding && sandbox.readOut(names.front())) {
      holding = true;
      return kKeepHeld;
    }
    ++made;
    return 0;
  };
  const auto act = [&](pid_t launcher) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!holding && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(holding) << "no start was held";
    ASSERT_EQ(kill(launcher, SIGTERM), 0);
    // Taken, and owed while the held start's section is open. Its record
    // comes a moment after it is taken, which nothing outside can see: a
    // start that opened in that moment may still be let through.
    while (isPending(launcher, SIGTERM) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    before = made;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    after = made;
    released = true;
  };
  const LaunchResult result = launchServingCalls(sandbox, options, answer, act, &released);
  ASSERT_FALSE(result.timedOut) << result.output;
  EXPECT_LE(after - before, 1) << "programs were started while a signal waited to be passed on";
  EXPECT_LT(after, static_cast<int>(names.size()) - 1) << "every start was made before the signal";
  ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 128 + SIGTERM);
  std::vector<std::string> failures;
  for (const std::string& name : names) failures.push_back(failure(name, "signal: terminated"));
  EXPECT_EQ(checkConsole(result.output, names, failures), "") << result.output;
}
#endif

TEST(Faults, AsProcessOneASignalStartedIgnoredIsNeitherTakenNorPassedOn) {
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  if (underEmulation()) {
    GTEST_SKIP() << "under " << emulator() << ": qemu-user rewrites what a program has ignored";
  }
  const struct {
    int ignored;
    const PassedOn& then;  // sent next, and passed on
    const char* ignoredInService;
  } cases[] = {
      {SIGTERM, kPassedOn[1], "ignored 15\n"},
      {SIGINT, kPassedOn[0], "ignored 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("started with signal " + std::to_string(c.ignored) + " ignored");
    Sandbox sandbox;
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) names.push_back(std::string(kHold) + "-" + std::to_string(i));
    names.emplace_back("record");
    for (const std::string& name : names) sandbox.addService(name);
    sandbox.writeManifest(manifestOf(names));
    LaunchOptions options;
    options.pidNamespace = true;
    options.ignoredSignals = {c.ignored};
    options.timeout = std::chrono::seconds(40);
    options.beforeReading = [&](pid_t launcher) {
      for (const std::string& name : names) {
        ASSERT_TRUE(sandbox.awaitOut(name == "record" ? "record.txt" : name)) << name;
      }
      ASSERT_EQ(kill(launcher, c.ignored), 0);
      // Had the launcher taken it, it is handled (no longer pending) before
      // the next one is sent, and the services would end by it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (isPending(launcher, c.ignored) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_EQ(kill(launcher, c.then.signal), 0);
    };
    const LaunchResult result = launch(sandbox, options);
    ASSERT_FALSE(result.timedOut) << result.output;
    ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
    EXPECT_EQ(WEXITSTATUS(result.status), 128 + c.then.signal) << result.output;
    std::vector<std::string> failures;
    for (const std::string& name : names) {
      if (name != "record") failures.push_back(failure(name, c.then.text));
    }
    EXPECT_EQ(checkConsole(result.output, names, failures), "") << result.output;
    const auto report = sandbox.readOut("record.txt");
    ASSERT_TRUE(report);
    EXPECT_NE(report->find(std::string("\n") + c.ignoredInService), std::string::npos) << *report;
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace velmor::test
