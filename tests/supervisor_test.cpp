// The spawner and the single reaper together, from many threads at once.
#include "supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "environment.h"
#include "expected_lines.h"
#include "reports.h"
#include "service.h"
#include "spawner.h"
#include "temp_dir.h"

namespace velmor {
namespace {

// What a launch reports: the runs the reaper returned, and those it left to
// their starting threads because they ended before they were recorded.
class Ends {
 public:
  void add(std::string_view name, const RunOutcome& outcome) {
    std::lock_guard lock(mutex_);
    list_.push_back({name, outcome});
  }
  std::vector<Supervisor::Finished> list() {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  std::mutex mutex_;
  std::vector<Supervisor::Finished> list_;
};

// A working directory whose apps/bin/ holds the named programs, and a
// console writing to a file in it: services run as the launcher runs them,
// through executeService, and report through the console.
class Services {
 public:
  Services() {
    std::filesystem::create_directories(dir_.file("apps/bin"));
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    EXPECT_GE(output_, 0);
  }
  ~Services() {
    std::filesystem::current_path(previous_);
    ::close(output_);
  }
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  /// apps/bin/`name` runs `program`.
  void add(const std::string& name, const char* program) const {
    std::filesystem::create_symlink(program, dir_.file("apps/bin/" + name));
  }
  Reports& reports() { return reports_; }
  /// The lines written so far, without their line feeds.
  std::vector<std::string> lines() const {
    std::ifstream in(dir_.file("console.txt"));
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

 private:
  test::TempDir dir_{"velmor-supervisor"};
  std::filesystem::path previous_;
  int output_ =
      ::open(dir_.file("console.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Console console_{output_};
  Reports reports_{console_, 4096};
};

// Reports every run the reaper returns until the launch is closed and
// nothing is left: written at once, as by a thread free to wait for the
// console.
void reportEnds(Supervisor& supervisor, Reports& reports) {
  while (auto next = supervisor.waitNext()) reports.report(next->name, next->outcome);
}

void drain(Supervisor& supervisor, Ends& ends) {
  while (auto next = supervisor.waitNext()) ends.add(next->name, next->outcome);
}

// A recorded run that lasts until it is sent SIGTERM: while it runs, the
// reaper waits in the kernel.
pid_t recordedSleeper(Supervisor& supervisor, Supervisor::Start& start) {
  EXPECT_TRUE(supervisor.beginStart(start, false));
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  EXPECT_FALSE(supervisor.finishStart(start, sleeper, "sleeper", false));
  return sleeper;
}

// Whether the reaper has left an unrecorded zombie to a start in flight,
// within a generous bound: once it has, it reaps that child only when the
// start has ended.
bool heldBack(const Supervisor& supervisor) {
  for (int i = 0; i < 4000; ++i) {
    if (supervisor.zombiesHeldBack() != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A child that ended before the test began: the supervisor never started it.
pid_t endedStranger(int status) {
  const pid_t stranger = fork();
  if (stranger == 0) _exit(status);
  siginfo_t ended{};
  EXPECT_EQ(waitid(P_PID, static_cast<id_t>(stranger), &ended, WEXITED | WNOWAIT), 0);
  return stranger;
}

TEST(Supervisor, ReapsEveryChildStartedFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 120;
  Services services;
  const ChildSetup setup(environ, {});
  Supervisor supervisor(kThreads * kPerThread);
  std::thread reaper([&] { reportEnds(supervisor, services.reports()); });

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
        services.add(name, "/bin/false");
        expected.push_back(test::failure(name, "exit status 1"));
      } else {
        services.add(name, "/bin/true");
      }
    }
  }
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&, t] {
      Spawner spawner(setup);
      ServiceStarter starter(spawner, supervisor, services.reports());
      for (int i = 0; i < kPerThread; ++i) {
        executeService(names[static_cast<std::size_t>(t * kPerThread + i)], starter);
      }
    });
  }
  for (auto& starter : starters) starter.join();
  supervisor.closeLaunch();
  reaper.join();

  std::vector<std::string> reported = services.lines();
  std::sort(reported.begin(), reported.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reported, expected);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
}

// Runs churn through a table far smaller than their number, ending in
// random order: records are reused, moved and removed in every pattern,
// and each run still comes back once, under its own name and status.
TEST(Supervisor, RecordsSurviveChurnInASmallTable) {
  Supervisor supervisor(1);
  Ends ends;
  std::thread reaper([&] { drain(supervisor, ends); });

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
    while (!supervisor.beginStart(start, false)) {
      ++refused;  // every record is taken: let a few runs end
      ASSERT_EQ(write(gate[1], "xxxxxxxx", 8), 8);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(gate[1]);
      char byte;
      (void)!read(gate[0], &byte, 1);
      _exit(i % 256);
    }
    // Its pid comes late, so the reaper never claims it.
    EXPECT_FALSE(supervisor.finishStart(start, pid, names[static_cast<std::size_t>(i)], false));
  }
  close(gate[1]);  // the rest end now
  close(gate[0]);
  supervisor.closeLaunch();
  reaper.join();

  std::map<int, int> seen;
  for (const auto& run : ends.list()) {
    const int index = std::stoi(std::string(run.name));
    ++seen[index];
    EXPECT_EQ(run.outcome.code, index % 256) << run.name;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRuns));
  for (const auto& [index, count] : seen) EXPECT_EQ(count, 1) << index;
  EXPECT_GT(refused, 0) << "the table never filled; the test proves little";
}

TEST(Supervisor, RefusesAStartWhenNoRecordIsLeft) {
  Supervisor supervisor(1);  // the smallest table still holds a few dozen
  std::vector<Supervisor::Start> starts(200);
  std::size_t granted = 0;
  while (granted < starts.size() && supervisor.beginStart(starts[granted], true)) ++granted;
  EXPECT_LT(granted, starts.size());
  EXPECT_GT(granted, 0U);
  // A start that made no child gives its record back.
  EXPECT_FALSE(supervisor.finishStart(starts[0], -1, "none", false));
  EXPECT_TRUE(supervisor.beginStart(starts[0], true));
  for (std::size_t i = 0; i < granted; ++i) {
    EXPECT_FALSE(supervisor.finishStart(starts[i], -1, "none", false));
  }
  supervisor.closeLaunch();
  EXPECT_FALSE(supervisor.waitNext());
}

TEST(Supervisor, ReapsAStrangerWithoutHanging) {
  // A child the supervisor never started, as one inherited across exec
  // would be: it must be reaped silently. A reaper that never reaps it
  // finds it again and again; past the bound below the test reaps it
  // itself, so that the reaper can end and the test fail.
  constexpr auto kBound = std::chrono::seconds(10);
  const pid_t stranger = endedStranger(9);
  Services services;
  services.add("true", "/bin/true");
  const ChildSetup setup(environ, {});
  Supervisor supervisor(4);
  Spawner spawner(setup);
  ServiceStarter starter(spawner, supervisor, services.reports());
  executeService("true", starter);
  supervisor.closeLaunch();

  std::promise<void> drained;
  std::thread reaper([&] {
    reportEnds(supervisor, services.reports());
    drained.set_value();
  });
  std::future<void> done = drained.get_future();
  if (done.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "the reaper did not finish within 10 s: the stranger was never reaped";
    waitpid(stranger, nullptr, 0);
    if (done.wait_for(kBound) != std::future_status::ready) {
      std::cerr << "the reaper still runs: giving up\n";
      std::abort();
    }
  }
  reaper.join();
  EXPECT_TRUE(services.lines().empty());
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), -1) << "stranger not reaped";
}

// A program that ends before its start is recorded is reported once: where
// the kernel stores its pid early, the reaper reaps it at once and leaves
// its outcome to the starting thread; otherwise it waits for the record.
TEST(Supervisor, ProgramEndingBeforeItsStartIsRecordedIsStillReported) {
  const ChildSetup setup(environ, {});
  Supervisor supervisor(4);
  Spawner spawner(setup);
  Supervisor::Start running;
  const pid_t sleeper = recordedSleeper(supervisor, running);
  Supervisor::Start start;
  const bool early = spawner.publishesPidEarly();
  ASSERT_TRUE(supervisor.beginStart(start, early));
  const auto started = spawner.start("/bin/false", start.childPidSlot());
  ASSERT_EQ(started.error, 0);
  EXPECT_EQ(*start.childPidSlot(), started.pid);

  Ends ends;
  std::thread reaper([&] { drain(supervisor, ends); });
  // Let the child end and the reaper find it before the start is recorded.
  siginfo_t info{};
  const auto waiting = [&] {
    return waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  };
  if (early) {
    // A generous time-out: under load the reaper may wait long for a CPU.
    bool reaped = false;
    for (int i = 0; i < 4000 && !reaped; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      reaped = !waiting();
    }
    EXPECT_TRUE(reaped) << "the reaper waited for the starting thread";
  } else {
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(heldBack(supervisor)) << "the reaper never found the unrecorded child";
    EXPECT_TRUE(waiting()) << "reaped before the run was recorded";
  }
  if (const auto ended = supervisor.finishStart(start, started.pid, "false", false)) {
    ends.add("false", *ended);
  }
  supervisor.closeLaunch();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(sleeper, SIGTERM);
  reaper.join();

  const std::vector<Supervisor::Finished> reports = ends.list();
  ASSERT_EQ(reports.size(), 2U);
  EXPECT_EQ(reports[0].name, "false");
  EXPECT_EQ(reports[0].outcome.kind, RunOutcome::Kind::Exited);
  EXPECT_EQ(reports[0].outcome.code, 1);
  EXPECT_EQ(reports[1].name, "sleeper");
}

// Where pids are learned only once a start returns, an unrecorded zombie
// waits for the starts that were in flight when it was seen, and for no
// start begun after.
TEST(Supervisor, LatePidsWaitOnlyForStartsAlreadyInFlight) {
  const ChildSetup setup(environ, {});
  Supervisor supervisor(8);
  Spawner spawner(setup);
  Supervisor::Start running;
  const pid_t sleeper = recordedSleeper(supervisor, running);

  Supervisor::Start before;
  ASSERT_TRUE(supervisor.beginStart(before, false));  // in flight when the stranger is seen
  Ends ends;
  std::thread reaper([&] { drain(supervisor, ends); });
  const pid_t stranger = endedStranger(5);
  EXPECT_TRUE(heldBack(supervisor)) << "the reaper never found the stranger";
  EXPECT_EQ(kill(stranger, 0), 0) << "reaped while a start that may have made it was in flight";

  Supervisor::Start after;
  ASSERT_TRUE(supervisor.beginStart(after, false));  // begun after: no reason to wait
  // It made a child of its own. (One that named none might have had its
  // child reaped by the system, the stranger's pid reused by `after`: the
  // reaper would then rightly wait for `after` too.)
  const pid_t made = fork();
  if (made == 0) {
    pause();
    _exit(0);
  }
  EXPECT_FALSE(supervisor.finishStart(before, made, "made", false));
  bool gone = false;
  for (int i = 0; i < 4000 && !gone; ++i) {
    gone = kill(stranger, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "a start begun later stalled the stranger's reaping";

  EXPECT_FALSE(supervisor.finishStart(after, -1, "none", false));
  kill(sleeper, SIGTERM);
  kill(made, SIGTERM);
  supervisor.closeLaunch();
  reaper.join();
  std::vector<std::string> reaped;
  for (const auto& run : ends.list()) reaped.emplace_back(run.name);
  std::sort(reaped.begin(), reaped.end());
  EXPECT_EQ(reaped, (std::vector<std::string>{"made", "sleeper"}));
}

// A start refused a process is worth making again only while children of
// ours have ended and a thread reaps them; the reaper, idle for want of a
// recorded run, sweeps them when asked.
TEST(Supervisor, ARefusedStartWaitsOnlyForEndedChildrenBeingReaped) {
  Supervisor supervisor(4);
  Supervisor::Start start;
  ASSERT_TRUE(supervisor.beginStart(start, false));
  EXPECT_FALSE(supervisor.finishStart(start, -1, "refused", false));
  EXPECT_FALSE(supervisor.awaitReaping(start)) << "no child has ended";
  const pid_t ended = endedStranger(0);
  EXPECT_FALSE(supervisor.awaitReaping(start)) << "no thread reaps";

  Ends ends;
  std::thread reaper([&] { drain(supervisor, ends); });
  bool again = false;
  for (int i = 0; i < 4000 && !again; ++i) {
    again = supervisor.awaitReaping(start);  // false until the reaper is up
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(again);
  EXPECT_NE(kill(ended, 0), 0) << "the ended child was not reaped";
  supervisor.closeLaunch();
  reaper.join();
  EXPECT_TRUE(ends.list().empty());
}

TEST(Supervisor, ClosedWithNothingStartedReturnsAtOnce) {
  Supervisor supervisor(0);
  supervisor.closeLaunch();
  EXPECT_FALSE(supervisor.waitNext());
}

}  // namespace
}  // namespace velmor
