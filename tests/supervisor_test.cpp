// The spawner and the single reaper together, from many threads at once.
#include "supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "spawner.h"

namespace velmor {
namespace {

// Starts `path` and records it as a service called `name`, as a starting
// thread of the launcher does. Error EAGAIN stands for "no record left".
Spawner::Result startRecorded(Supervisor& supervisor, Spawner& spawner, Supervisor::Start& start,
                              const char* path, std::string_view name) {
  if (!supervisor.beginStart(start, spawner.publishesPidEarly())) {
    return {-1, EAGAIN};
  }
  const Spawner::Result started = spawner.start(path, start.childPidSlot());
  supervisor.finishStart(start, started.pid, name, started.error != 0);
  return started;
}

std::vector<Supervisor::Finished> drain(Supervisor& supervisor) {
  std::vector<Supervisor::Finished> finished;
  while (auto next = supervisor.waitNext()) finished.push_back(*next);
  return finished;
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
  supervisor.finishStart(start, sleeper, "sleeper", false);
  return sleeper;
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
  const ChildSetup setup(environ, {});
  Supervisor supervisor(kThreads * kPerThread);
  std::vector<Supervisor::Finished> finished;
  std::thread reaper([&] { finished = drain(supervisor); });

  std::vector<std::string> names;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i)
      names.push_back(std::to_string(t) + ":" + std::to_string(i));
  }
  std::atomic<int> execFailures{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&, t] {
      Spawner spawner(setup);
      Supervisor::Start start;
      for (int i = 0; i < kPerThread; ++i) {
        // /bin/false exits 1; a missing program's child exits 127 after the
        // failed exec, which must never surface as an exit status.
        const bool missing = i % 4 == 0;
        const char* path = missing ? "/nonexistent/program" : i % 2 ? "/bin/true" : "/bin/false";
        const Spawner::Result started = startRecorded(
            supervisor, spawner, start, path, names[static_cast<std::size_t>(t * kPerThread + i)]);
        if (missing) {
          EXPECT_EQ(started.error, ENOENT);
          ++execFailures;
        } else {
          EXPECT_EQ(started.error, 0);
        }
      }
    });
  }
  for (auto& starter : starters) starter.join();
  supervisor.closeLaunch();
  reaper.join();

  EXPECT_EQ(execFailures.load(), kThreads * kPerThread / 4);
  ASSERT_EQ(finished.size(), static_cast<std::size_t>(kThreads * kPerThread * 3 / 4));
  for (const auto& run : finished) {
    ASSERT_EQ(run.outcome.kind, RunOutcome::Kind::Exited) << run.name;
    const int index = std::stoi(std::string(run.name.substr(run.name.find(':') + 1)));
    EXPECT_EQ(run.outcome.code, index % 2 ? 0 : 1) << run.name;
  }
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
}

// Runs churn through a table far smaller than their number, ending in
// random order: records are reused, moved and removed in every pattern,
// and each run still comes back once, under its own name and status.
TEST(Supervisor, RecordsSurviveChurnInASmallTable) {
  Supervisor supervisor(1);
  std::vector<Supervisor::Finished> finished;
  std::thread reaper([&] { finished = drain(supervisor); });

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
    supervisor.finishStart(start, pid, names[static_cast<std::size_t>(i)], false);
  }
  close(gate[1]);  // the rest end now
  close(gate[0]);
  supervisor.closeLaunch();
  reaper.join();

  std::map<int, int> seen;
  for (const auto& run : finished) {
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
  supervisor.finishStart(starts[0], -1, "none", false);
  EXPECT_TRUE(supervisor.beginStart(starts[0], true));
  for (std::size_t i = 0; i < granted; ++i) supervisor.finishStart(starts[i], -1, "none", false);
  supervisor.closeLaunch();
  EXPECT_FALSE(supervisor.waitNext());
}

TEST(Supervisor, ReapsAStrangerWithoutHanging) {
  // A child the supervisor never started, as one inherited across exec
  // would be: it must be reaped silently.
  const pid_t stranger = endedStranger(9);
  const ChildSetup setup(environ, {});
  Supervisor supervisor(4);
  Spawner spawner(setup);
  Supervisor::Start start;
  startRecorded(supervisor, spawner, start, "/bin/true", "true");
  supervisor.closeLaunch();

  const auto finished = drain(supervisor);
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_EQ(finished[0].name, "true");
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), -1) << "stranger not reaped";
}

TEST(Supervisor, ProgramEndingBeforeItsStartIsRecordedIsStillReported) {
  const ChildSetup setup(environ, {});
  Supervisor supervisor(4);
  Spawner spawner(setup);
  Supervisor::Start start;
  const pid_t sleeper = recordedSleeper(supervisor, start);
  ASSERT_TRUE(supervisor.beginStart(start, spawner.publishesPidEarly()));
  const auto started = spawner.start("/bin/false", start.childPidSlot());
  ASSERT_EQ(started.error, 0);
  EXPECT_EQ(*start.childPidSlot(), started.pid);

  std::vector<Supervisor::Finished> reaped;
  std::thread reaper([&] { reaped = drain(supervisor); });
  // Let the child end and the reaper find it before the start is recorded:
  // it must wait for the record, not drop the child as a stranger.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOWAIT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  supervisor.finishStart(start, started.pid, "false", false);
  supervisor.closeLaunch();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(sleeper, SIGTERM);
  reaper.join();

  ASSERT_EQ(reaped.size(), 2U);
  EXPECT_EQ(reaped[0].name, "false");
  EXPECT_EQ(reaped[0].outcome.kind, RunOutcome::Kind::Exited);
  EXPECT_EQ(reaped[0].outcome.code, 1);
  EXPECT_EQ(reaped[1].name, "sleeper");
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
  std::vector<Supervisor::Finished> reaped;
  std::thread reaper([&] { reaped = drain(supervisor); });
  const pid_t stranger = endedStranger(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(kill(stranger, 0), 0) << "reaped while a start that may have made it was in flight";

  Supervisor::Start after;
  ASSERT_TRUE(supervisor.beginStart(after, false));  // begun after: no reason to wait
  supervisor.finishStart(before, -1, "none", false);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = kill(stranger, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "a start begun later stalled the stranger's reaping";

  supervisor.finishStart(after, -1, "none", false);
  kill(sleeper, SIGTERM);
  supervisor.closeLaunch();
  reaper.join();
  ASSERT_EQ(reaped.size(), 1U);
  EXPECT_EQ(reaped[0].name, "sleeper");
}

TEST(Supervisor, ClosedWithNothingStartedReturnsAtOnce) {
  Supervisor supervisor(0);
  supervisor.closeLaunch();
  EXPECT_FALSE(supervisor.waitNext());
}

}  // namespace
}  // namespace velmor
