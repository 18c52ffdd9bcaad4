// Job control at every moment of a launch: a stop (Ctrl-Z, SIGTSTP to the
// job's process group) stops the whole job, and a continue (fg) resumes it,
// however the stop meets a start. And a start whose exec hangs holds up no
// other.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#if __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "emulation.h"

namespace velmor::test {
namespace {

// An interactive bash on a pseudo-terminal the test makes, driven as a
// person at a terminal drives it: typed lines and keys in, everything the
// terminal shows out.
class InteractiveShell {
 public:
  static constexpr const char* kPrompt = "JOBCTL> ";

  InteractiveShell() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* slave = ptsname(master_);
    if (slave == nullptr || access("/bin/bash", X_OK) != 0) return;
    const std::string slavePath = slave;
    shell_ = fork();
    if (shell_ == 0) {
      // A session of its own, whose controlling terminal is the slave.
      setsid();
      const int terminal = open(slavePath.c_str(), O_RDWR);
      if (terminal < 0) _exit(126);
      dup2(terminal, 0);
      dup2(terminal, 1);
      dup2(terminal, 2);
      if (terminal > 2) close(terminal);
      setenv("PS1", kPrompt, 1);
      setenv("TERM", "dumb", 1);
      unsetenv("PROMPT_COMMAND");
      execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~InteractiveShell() {
    if (shell_ > 0) {
      kill(shell_, SIGKILL);
      waitpid(shell_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  InteractiveShell(const InteractiveShell&) = delete;
  InteractiveShell& operator=(const InteractiveShell&) = delete;

  /// Whether the shell was started and showed its first prompt.
  bool ready() { return shell_ > 0 && expect(kPrompt, std::chrono::seconds(10)); }

  /// Types `text` (a line ends with "\n"; "\x1a" is Ctrl-Z).
  void type(std::string_view text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  /// Reads what the terminal shows until `text` appears after what earlier
  /// calls consumed, or `limit` passes; whether it appeared.
  bool expect(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t at = shown_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{master_, POLLIN, 0};
      const auto wait = std::min(left, std::chrono::milliseconds(100));
      if (poll(&ready, 1, static_cast<int>(wait.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) return false;
      shown_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  /// Everything the terminal has shown.
  [[nodiscard]] const std::string& shown() const { return shown_; }

 private:
  int master_ = -1;
  pid_t shell_ = -1;
  std::string shown_;
  std::size_t consumed_ = 0;
};

// A launch with `count` services that exit at once, in a sandbox, and the
// command line that runs it from an interactive shell.
struct QuickLaunch {
  explicit QuickLaunch(int count) : names(numbered("exit0", count)) { sandbox.listServices(names); }
  [[nodiscard]] std::string command(std::string_view wrapper = "") const {
    return "cd " + sandbox.dir() + " && " + std::string(wrapper) + VELMOR_BINARY;
  }
  Sandbox sandbox;
  std::vector<std::string> names;
};

// Ctrl-Z typed while a launch is under way, at a real terminal: the shell
// prompts again (the launcher and its job are stopped), fg resumes it, and
// it ends as if never stopped.
TEST(JobControl, CtrlZAtATerminalStopsALaunchAndFgResumesIt) {
  InteractiveShell shell;
  if (!shell.ready()) GTEST_SKIP() << "no interactive bash on a pseudo-terminal here";
  const QuickLaunch launch(3000);
  shell.type(launch.command() + "\n");
  ASSERT_TRUE(shell.expect("Starting service: exit0-200\r\n", std::chrono::seconds(20)))
      << shell.shown();
  shell.type("\x1a");
  EXPECT_TRUE(shell.expect("Stopped", std::chrono::seconds(3)))
      << "no prompt again after Ctrl-Z:\n"
      << shell.shown().substr(shell.shown().size() - 300);
  ASSERT_TRUE(shell.expect(InteractiveShell::kPrompt, std::chrono::seconds(3)));
  shell.type("fg\n");
  ASSERT_TRUE(shell.expect(InteractiveShell::kPrompt, std::chrono::seconds(60)));
  shell.type("echo \"status=$?\"\n");
  EXPECT_TRUE(shell.expect("status=0", std::chrono::seconds(10)));
  EXPECT_NE(shell.shown().find("Velmor Engine is running...\r\n"), std::string::npos);
  EXPECT_EQ(shell.shown().find("Error executing service"), std::string::npos);
}

// `stty tostop`: a launcher in the background that writes to the terminal
// is stopped by job control, as any program is, and runs on with fg.
TEST(JobControl, InTheBackgroundOfATostopTerminalItIsStoppedUntilFg) {
  InteractiveShell shell;
  if (!shell.ready()) GTEST_SKIP() << "no interactive bash on a pseudo-terminal here";
  const QuickLaunch launch(50);
  shell.type("stty tostop\n");
  ASSERT_TRUE(shell.expect(InteractiveShell::kPrompt, std::chrono::seconds(5)));
  shell.type(launch.command() + " &\n");
  ASSERT_TRUE(shell.expect(InteractiveShell::kPrompt, std::chrono::seconds(5)));
  shell.type("sleep 0.5; jobs\n");
  EXPECT_TRUE(shell.expect("Stopped", std::chrono::seconds(10))) << shell.shown();
  shell.type("fg\n");
  ASSERT_TRUE(shell.expect("Velmor Engine is running...", std::chrono::seconds(20)))
      << shell.shown();
  ASSERT_TRUE(shell.expect(InteractiveShell::kPrompt, std::chrono::seconds(20)));
  shell.type("echo \"status=$?\"\n");
  EXPECT_TRUE(shell.expect("status=0", std::chrono::seconds(10)));
}

// As process 1 of a pid namespace in the background of a tostop terminal,
// the launcher cannot be stopped (the kernel discards SIGTTOU for it): it
// writes its lines, starts its services and ends when they do, instead of
// being refused its write for ever.
TEST(JobControl, AsProcessOneInTheBackgroundOfATostopTerminalItRunsToItsEnd) {
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare (util-linux) here";
  InteractiveShell shell;
  if (!shell.ready()) GTEST_SKIP() << "no interactive bash on a pseudo-terminal here";
  const QuickLaunch launch(50);
  shell.type("stty tostop\n");
  ASSERT_TRUE(shell.expect(InteractiveShell::kPrompt, std::chrono::seconds(5)));
  shell.type(launch.command("/usr/bin/unshare --pid --fork ") + " & wait $!; echo \"status=$?\"\n");
  EXPECT_TRUE(shell.expect("Velmor Engine is running...", std::chrono::seconds(10)))
      << shell.shown();
  EXPECT_TRUE(shell.expect("status=0", std::chrono::seconds(10))) << shell.shown();
}

#if defined(__linux__) && defined(__NR_execve)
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

#if defined(__linux__) && defined(__NR_execve)
// How many pipes process `pid` holds the writing end of: what keeps a
// reader from seeing the pipe's end.
int pipesWrittenBy(pid_t pid) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return 0;
  std::set<std::string> pipes;
  while (const dirent* entry = readdir(dir)) {
    char target[64] = {};
    const std::string link = fds + "/" + entry->d_name;
    struct stat opened {};
    // The link's own mode is the descriptor's: writable for a writing end.
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("pipe:") && lstat(link.c_str(), &opened) == 0 &&
        (opened.st_mode & S_IWUSR) != 0) {
      pipes.insert(target);
    }
  }
  closedir(dir);
  return static_cast<int>(pipes.size());
}

// A start whose exec is slow (a program on a file system that does not
// answer, here held in the kernel until every other line is out, or ten
// seconds) holds up its own
// service only: every other announcement, start and line comes at once,
// first name or not. Through a pipe too (the fork-and-pipe build), where a
// forked child must hold no other start's report pipe while it waits.
TEST(SlowExec, AnExecThatHangsHoldsUpOnlyItsOwnService) {
  if (!canListenToCalls()) GTEST_SKIP() << "no seccomp listener here to hold an exec with";
  for (const int slowAt : {0, 5}) {
    SCOPED_TRACE(slowAt == 0 ? "the first name" : "a later name");
    Sandbox sandbox;
    std::vector<std::string> names = numbered("exit3", 30);
    names.insert(names.begin() + slowAt, "slow");
    sandbox.listServices(names);
    LaunchOptions options;
    options.timeout = std::chrono::seconds(30);
    allowForSanitizerUnderFilter(options);
    options.beforeExec = [] { return listenToCalls({__NR_execve}); };
    std::atomic<bool> released{false};
    std::atomic<bool> holding{false};
    // Pipes each child can write to as it execs: its own report pipe at
    // most.
    int mostPipes = 0;
    const auto answer = [&](const HeldCall& call) {
      const std::string path = stringArgument(call, 0);
      if (path.starts_with("./apps/bin/")) {
        mostPipes = std::max(mostPipes, pipesWrittenBy(call.pid));
      }
      if (holding || path != "./apps/bin/slow") return 0;
      holding = true;
      return kKeepHeld;
    };
    std::vector<std::string> others;
    for (const std::string& name : names) {
      if (name != "slow") others.push_back(failure(name, "exit status 3"));
    }
    bool allBeforeRelease = false;
    std::optional<std::chrono::steady_clock::time_point> since;
    options.watch = [&](std::string_view output, pid_t) {
      if (!holding || released) return false;
      if (!since) since = std::chrono::steady_clock::now();
      const bool all = std::all_of(others.begin(), others.end(), [&](const std::string& line) {
        return output.find(line + "\n") != std::string_view::npos;
      });
      // Held up to ten seconds: on a loaded machine the others may take a
      // while, and one that waits for the held exec waits all that time.
      if (all || std::chrono::steady_clock::now() - *since > std::chrono::seconds(10)) {
        allBeforeRelease = all;
        released = true;
      }
      return false;
    };
    const LaunchResult result = launchServingCalls(sandbox, options, answer, {}, &released);
    EXPECT_TRUE(holding) << "the slow exec was never held";
    EXPECT_LE(mostPipes, 1) << "a child held another start's report pipe until its exec";
    EXPECT_TRUE(allBeforeRelease) << "other services waited for the slow one's exec:\n"
                                  << result.output;
    expectCleanExit(result);
    EXPECT_EQ(checkConsole(result.output, names, others), "") << result.output;
  }
}

#if defined(SYS_tgkill)
// As process 1, a signal sent to the main thread alone once every program
// runs reaches them all, also after a slow first exec: the thread that went
// on with the run while the main one waited for that exec gives the run
// back, and the main thread takes what is sent to it alone. (Kept waiting
// for that thread instead, it would take the signal only once the programs
// had ended by themselves.)
TEST(SlowExec, AsProcessOneTheMainThreadTakesItsOwnSignalsOnceTheSlowExecIsOver) {
  if (!canListenToCalls()) GTEST_SKIP() << "no seccomp listener here to hold an exec with";
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  Sandbox sandbox;
  const std::vector<std::string> names = {"hold10000-slow", "hold10000-0", "hold10000-1",
                                          "hold10000-2"};
  for (const std::string& name : names) sandbox.addService(name);
  sandbox.writeManifest(manifestOf(names));
  LaunchOptions options;
  options.pidNamespace = true;
  options.timeout = std::chrono::seconds(40);
  allowForSanitizerUnderFilter(options);
  options.beforeExec = [] { return listenToCalls({__NR_execve}); };
  std::atomic<bool> released{false};
  std::atomic<bool> held{false};
  const auto answer = [&](const HeldCall& call) {
    if (held || stringArgument(call, 0) != "./apps/bin/" + names.front()) return 0;
    held = true;
    return kKeepHeld;
  };
  const LaunchResult result = launchServingCalls(
      sandbox, options, answer,
      [&](pid_t launcher) {
        for (std::size_t i = 1; i < names.size(); ++i) {
          ASSERT_TRUE(sandbox.awaitOut(names[i])) << names[i];
        }
        released = true;
        ASSERT_TRUE(sandbox.awaitOut(names.front()));
        // The main thread has had a while to get back from the exec.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(syscall(SYS_tgkill, launcher, launcher, SIGTERM), 0);
      },
      &released);
  EXPECT_TRUE(held) << "the first exec was never held";
  ASSERT_FALSE(result.timedOut) << result.output;
  ASSERT_TRUE(WIFEXITED(result.status)) << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 128 + SIGTERM) << result.output;
  std::vector<std::string> failures;
  for (const std::string& name : names) failures.push_back(failure(name, "signal: terminated"));
  EXPECT_EQ(checkConsole(result.output, names, failures), "") << result.output;
}
#endif
#endif

}  // namespace
}  // namespace velmor::test
