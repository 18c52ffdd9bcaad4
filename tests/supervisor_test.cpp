// The spawner and the single reaper together, from many threads at once,
// and the reaping rule at each moment a start and a child's end can meet.
#include "supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "environment.h"
#include "expected_lines.h"
#include "reaper.h"
#include "service.h"
#include "signals.h"
#include "spawner.h"
#include "supervised.h"
#include "temp_dir.h"

namespace velmor {
namespace {

using test::eventually;
using test::Supervised;

// A working directory whose apps/bin/ holds the named programs, where the
// test runs as the launcher runs in its own.
class Programs {
 public:
  Programs() : previous_(std::filesystem::current_path()) {
    std::filesystem::create_directories(dir_.file("apps/bin"));
    std::filesystem::current_path(dir_.path());
  }
  ~Programs() { std::filesystem::current_path(previous_); }
  Programs(const Programs&) = delete;
  Programs& operator=(const Programs&) = delete;

  /// apps/bin/`name` runs `program`.
  void add(const std::string& name, const char* program) const {
    std::filesystem::create_symlink(program, dir_.file("apps/bin/" + name));
  }

 private:
  test::TempDir dir_{"velmor-supervisor"};
  std::filesystem::path previous_;
};

bool isZombie(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

bool isGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A child that ended before the test went on: the supervisor never started
// it.
pid_t endedStranger(int status) {
  const pid_t stranger = fork();
  if (stranger == 0) _exit(status);
  siginfo_t ended{};
  EXPECT_EQ(waitid(P_PID, static_cast<id_t>(stranger), &ended, WEXITED | WNOWAIT), 0);
  return stranger;
}

// A child that runs until it is sent SIGTERM.
pid_t sleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  return pid;
}

TEST(Supervisor, ReapsEveryChildStartedFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 120;
  Programs programs;
  Supervised reaping(kThreads * kPerThread);
  const ChildSetup setup(environ, reaping.plan);
  reaping.supervision.reaper.startThread();

  // /bin/false exits 1; a missing program's child exits 127 after the
  // failed exec, which must never surface as an exit status.
  std::vector<std::string> names;
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string name = std::to_string(t) + "-" + std::to_string(i);
      names.push_back(name);
      if (i % 4 == 0) {
        expected.push_back(test::startFailure(name, "no such file or directory"));
      } else if (i % 2 == 0) {
        programs.add(name, "/bin/false");
        expected.push_back(test::failure(name, "exit status 1"));
      } else {
        programs.add(name, "/bin/true");
      }
    }
  }
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&, t] {
      Spawner spawner(setup);
      ServiceStarter starter(spawner, reaping.supervision);
      for (int i = 0; i < kPerThread; ++i) {
        starter.start(names[static_cast<std::size_t>(t * kPerThread + i)], Refusal::HandBack);
      }
    });
  }
  for (auto& starter : starters) starter.join();
  reaping.finish();

  std::vector<std::string> reported = reaping.lines();
  std::sort(reported.begin(), reported.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
}

// Runs churn through a table far smaller than their number, ending in
// random order: records are reused, moved and removed in every pattern,
// and each run still comes back once, under its own name and status.
TEST(Supervisor, RecordsSurviveChurnInASmallTable) {
  // A record never freed would have the loop below wait for ever: the alarm
  // ends this test within a minute instead.
  ::alarm(60);
  Supervised reaping(1);
  Supervisor& supervisor = reaping.supervisor;
  reaping.supervision.reaper.startThread();

  constexpr int kRuns = 600;
  std::vector<std::string> names;
  for (int i = 0; i < kRuns; ++i) names.push_back(std::to_string(i));
  // Each child ends once it has taken a byte from the gate, so which runs
  // end, and in which order, is up to the scheduler.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  Supervisor::Start start;
  int refused = 0;
  for (int i = 0; i < kRuns; ++i) {
    while (!supervisor.beginStart(start)) {
      // Every record is taken: let a few runs end, and write the lines
      // whose records they hold.
      ++refused;
      ASSERT_EQ(write(gate[1], "xxxxxxxx", 8), 8);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      reaping.supervision.reports.writePending();
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);
      _exit(i % 256);
    }
    supervisor.finishStart(start, {pid, 0}, names[static_cast<std::size_t>(i)]);
  }
  close(gate[1]);  // the rest end now
  close(gate[0]);
  reaping.finish();
  ::alarm(0);

  std::map<int, int> seen;
  for (const std::string& line : reaping.lines()) {
    const std::string rest = line.substr(test::kErrorPrefix.size());
    const int index = std::stoi(rest);
    ++seen[index];
    EXPECT_EQ(line,
              test::failure(std::to_string(index), "exit status " + std::to_string(index % 256)));
  }
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(seen[i], i % 256 == 0 ? 0 : 1) << i;
  }
  EXPECT_GT(refused, 0) << "the table never filled; the test proves little";
}

TEST(Supervisor, RefusesAStartWhenNoRecordIsLeft) {
  Supervised reaping(1);  // the smallest table still holds a few dozen
  Supervisor& supervisor = reaping.supervisor;
  std::vector<Supervisor::Start> starts(200);
  std::size_t granted = 0;
  while (granted < starts.size() && supervisor.beginStart(starts[granted])) ++granted;
  EXPECT_LT(granted, starts.size());
  EXPECT_GT(granted, 0U);
  EXPECT_EQ(granted, supervisor.records());
  // A start that made no child and has no line gives its record back.
  std::uint64_t before = supervisor.freed().records;
  supervisor.giveBack(starts[0]);
  EXPECT_EQ(supervisor.freed().records, before + 1);
  EXPECT_TRUE(supervisor.beginStart(starts[0]));
  // One that failed to start holds its record until its line is written.
  before = supervisor.freed().records;
  supervisor.finishStart(starts[0], {-1, ENOENT}, "missing");
  EXPECT_FALSE(supervisor.beginStart(starts[granted]));
  EXPECT_EQ(supervisor.freed().records, before);
  EXPECT_EQ(reaping.supervision.reports.writePending(), 1U);
  EXPECT_EQ(supervisor.freed().records, before + 1);
  EXPECT_TRUE(supervisor.beginStart(starts[granted]));
  supervisor.giveBack(starts[granted]);
  for (std::size_t i = 1; i < granted; ++i) supervisor.giveBack(starts[i]);
  supervisor.closeLaunch();
  EXPECT_FALSE(supervisor.reapEnded());
  EXPECT_EQ(reaping.out.lines(),
            std::vector<std::string>{test::startFailure("missing", "no such file or directory")});
}

TEST(Supervisor, ReapsAStrangerWithoutHanging) {
  // A child the supervisor never started, as one inherited across exec
  // would be: it must be reaped silently, and the reaper must end.
  const pid_t stranger = endedStranger(9);
  Programs programs;
  programs.add("true", "/bin/true");
  Supervised reaping(4);
  const ChildSetup setup(environ, reaping.plan);
  Spawner spawner(setup);
  ServiceStarter starter(spawner, reaping.supervision);
  starter.start("true");
  reaping.supervision.reaper.startThread();
  reaping.finish();
  EXPECT_TRUE(reaping.lines().empty());
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), -1) << "stranger not reaped";
}

// A program that ends before its start is recorded stays a zombie until
// the start ends, however long that takes: until then its starter may
// still send it a signal, which must reach that child and no other
// process given its pid. It is then reported once.
TEST(Supervisor, AChildIsNeverReapedBeforeItsStartEnds) {
  Supervised reaping(4);
  Supervisor& supervisor = reaping.supervisor;
  const ChildSetup setup(environ, reaping.plan);
  Spawner spawner(setup);
  Supervisor::Start start;
  ASSERT_TRUE(supervisor.beginStart(start));
  const auto started = spawner.start("/bin/false");
  ASSERT_EQ(started.error, 0);
  reaping.supervision.reaper.startThread();

  ASSERT_TRUE(eventually([&] { return isZombie(started.pid); }));
  ASSERT_TRUE(eventually([&] { return supervisor.zombiesHeldBack() != 0; }))
      << "the reaper never found the unrecorded child";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(isZombie(started.pid)) << "reaped before its start had ended";

  supervisor.finishStart(start, started, "false");
  reaping.finish();
  EXPECT_EQ(reaping.lines(), std::vector<std::string>{test::failure("false", "exit status 1")});
}

// An unrecorded zombie waits for the starts that were in flight when it
// was seen, and for no start begun after.
TEST(Supervisor, AStrangerWaitsOnlyForStartsAlreadyInFlight) {
  Supervised reaping(8);
  Supervisor& supervisor = reaping.supervisor;
  Supervisor::Start running;
  ASSERT_TRUE(supervisor.beginStart(running));
  const pid_t alive = sleeper();
  supervisor.finishStart(running, {alive, 0}, "sleeper");

  Supervisor::Start before;
  ASSERT_TRUE(supervisor.beginStart(before));  // in flight when the stranger is seen
  reaping.supervision.reaper.startThread();
  const pid_t stranger = endedStranger(5);
  ASSERT_TRUE(eventually([&] { return supervisor.zombiesHeldBack() != 0; }))
      << "the reaper never found the stranger";
  EXPECT_TRUE(isZombie(stranger)) << "reaped while a start that may have made it was in flight";

  Supervisor::Start after;
  ASSERT_TRUE(supervisor.beginStart(after));  // begun after: no reason to wait
  const pid_t made = sleeper();
  supervisor.finishStart(before, {made, 0}, "made");
  EXPECT_TRUE(eventually([&] { return isGone(stranger); }))
      << "a start begun later stalled the stranger's reaping";

  supervisor.giveBack(after);
  kill(alive, SIGTERM);
  kill(made, SIGKILL);
  reaping.finish();
  std::vector<std::string> reported = reaping.lines();
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{test::failure("made", "signal: killed"),
                                                test::failure("sleeper", "signal: terminated")}));
}

#if defined(__linux__)
// In a pid namespace of its own, where pids can be chosen: runs `body` in
// the namespace's process 1 and returns its exit status, kTimedOut when it
// has not ended within 30 s, or -1 with `why` set where no such namespace
// can be had.
constexpr int kTimedOut = 102;
template <typename Body>
int inPidNamespace(Body body, std::string& why) {
  const pid_t outside = fork();
  if (outside == 0) {
    if (unshare(CLONE_NEWPID) != 0) _exit(100);
    const pid_t first = fork();
    if (first == 0) {
      // Process 1 ignores an alarm; it ends with this process instead.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      _exit(body());
    }
    alarm(30);
    int status = 0;
    waitpid(first, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 101);
  }
  int status = 0;
  waitpid(outside, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) return kTimedOut;
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) {
    why = "no pid namespace of its own here (needs root)";
    return -1;
  }
  return WEXITSTATUS(status);
}

// As process 1, a passed-on signal sent to one thread alone (tgkill) is
// pending for that thread only: the owner, woken for it, cannot take it. A
// start on that thread must not wait for the owner forever: it takes the
// signal itself, and it is passed on.
TEST(Signals, AStartNeverWaitsForASignalSentToItsThreadAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace to be process 1 in";
  std::string why;
  const int status = inPidNamespace(
      [] {
        const SignalPlan plan = prepareSignals();
        if (!plan.passesOn) return 1;
        Signals signals(plan);
        std::atomic<bool> stop{false};
        std::thread owner([&] {
          while (!stop) signals.await();
        });
        signals.handOver(owner.native_handle());
        std::thread starter([&] {
          syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGTERM);
          signals.openSection();
          signals.closeSection(-1);
        });
        starter.join();
        const int taken = receivedSignal();
        stop = true;
        signals.wake();
        owner.join();
        return taken == SIGTERM ? 0 : 2;
      },
      why);
  if (status < 0) GTEST_SKIP() << why;
  EXPECT_NE(status, kTimedOut) << "a start waited for ever for a signal only it could take";
  EXPECT_EQ(status, 0) << "the signal was not taken";
}
#endif

// While an unrecorded zombie waits for a start in flight, the recorded
// runs that end are still reaped and reported at once, one by one: those
// that end later, and those that had ended by the look that first found
// the zombie, which is not to end without them.
TEST(Supervisor, RunsThatEndWhileAZombieIsHeldAreStillReaped) {
  for (const bool endedFirst : {false, true}) {
    SCOPED_TRACE(endedFirst ? "ended before the first look" : "ended while the zombie is held");
    Supervised reaping(8);
    Supervisor& supervisor = reaping.supervisor;
    Supervisor::Start inFlight;
    ASSERT_TRUE(supervisor.beginStart(inFlight));
    const pid_t stranger = endedStranger(5);  // first in the kernel's list
    Supervisor::Start start;
    ASSERT_TRUE(supervisor.beginStart(start));
    const pid_t recorded = sleeper();
    supervisor.finishStart(start, {recorded, 0}, "recorded");
    if (endedFirst) {
      kill(recorded, SIGKILL);
      ASSERT_TRUE(eventually([&] { return isZombie(recorded); }));
    }
    reaping.supervision.reaper.startThread();
    ASSERT_TRUE(eventually([&] { return supervisor.zombiesHeldBack() != 0; }));
    if (!endedFirst) kill(recorded, SIGKILL);
    EXPECT_TRUE(eventually([&] { return isGone(recorded); }))
        << "a run that ended waited behind the held zombie";
    EXPECT_TRUE(isZombie(stranger));

    supervisor.giveBack(inFlight);
    reaping.finish();
    EXPECT_TRUE(isGone(stranger));
    EXPECT_EQ(reaping.lines(),
              std::vector<std::string>{test::failure("recorded", "signal: killed")});
  }
}

// A zombie held back for a start in flight is reaped as soon as its own
// start records it, while an older start (a first exec that hangs) is still
// in flight and no other child ends to wake the reaper.
TEST(Supervisor, AHeldZombieIsReapedOnceItsOwnStartEndsThoughAnOlderOneIsInFlight) {
  Supervised reaping(8);
  Supervisor& supervisor = reaping.supervisor;
  Supervisor::Start older;
  ASSERT_TRUE(supervisor.beginStart(older));
  Supervisor::Start own;
  ASSERT_TRUE(supervisor.beginStart(own));
  const pid_t child = endedStranger(5);  // ended before its start is over
  ASSERT_TRUE(reaping.supervision.reaper.startThread());
  ASSERT_TRUE(eventually([&] { return supervisor.zombiesHeldBack() != 0; }));
  supervisor.finishStart(own, {child, 0}, "own");
  EXPECT_TRUE(eventually([&] { return isGone(child); })) << "the zombie waited for the older start";
  supervisor.giveBack(older);
  reaping.finish();
  EXPECT_EQ(reaping.lines(), std::vector<std::string>{test::failure("own", "exit status 5")});
}

// A refused start is worth making again only once a reaper pass has freed
// something since it began; the reaper, idle, looks when asked. With no
// reaper thread, the caller is the reaper and makes the pass itself.
TEST(Supervisor, ARefusedStartWaitsOnlyForAReaperPass) {
  for (const bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "a reaper thread" : "no reaper thread");
    Supervised reaping(4);
    Supervisor& supervisor = reaping.supervisor;
    Reaper& reaper = reaping.supervision.reaper;
    const pid_t ended = endedStranger(0);
    // Read first: a new reaper thread makes a pass at once.
    std::uint64_t before = supervisor.freed().processes;
    if (threaded) {
      ASSERT_TRUE(reaper.startThread());
    }
    reaper.awaitPass();
    EXPECT_NE(supervisor.freed().processes, before) << "the ended child was not reaped";
    EXPECT_TRUE(isGone(ended));

    before = supervisor.freed().processes;
    reaper.awaitPass();
    EXPECT_EQ(supervisor.freed().processes, before) << "no child has ended";
    reaping.finish();
    EXPECT_TRUE(reaping.lines().empty());
  }
}

TEST(Supervisor, ClosedWithNothingStartedEndsAtOnce) {
  Supervised reaping(0);
  reaping.supervisor.closeLaunch();
  EXPECT_FALSE(reaping.supervisor.reapEnded());
}

}  // namespace
}  // namespace velmor
