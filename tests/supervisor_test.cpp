// The spawner and the single reaper together, from many threads at once.
#include "supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "spawner.h"

namespace velmor {
namespace {

// Starts `path` and records it as a service called `name`, as a spawning
// thread of the launcher does.
Spawner::Result startRecorded(Supervisor& supervisor, Spawner& spawner, Supervisor::Start& start,
                              const char* path, const std::string& name) {
  supervisor.beginStart(start);
  const Spawner::Result started = spawner.start(path, start.childPidSlot());
  supervisor.finishStart(start, started.pid, name, started.error != 0);
  return started;
}

TEST(Supervisor, ReapsEveryChildStartedFromManyThreads) {
  const ChildSetup setup(environ);
  Supervisor supervisor;
  std::vector<Supervisor::Finished> finished;
  std::thread reaper([&] {
    while (auto next = supervisor.waitNext()) finished.push_back(std::move(*next));
  });

  constexpr int kThreads = 6;
  constexpr int kPerThread = 120;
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
        const Spawner::Result started =
            startRecorded(supervisor, spawner, start, path, std::to_string(t) + ":" + path);
        if (missing) {
          EXPECT_EQ(started.error, ENOENT);
          EXPECT_GT(started.pid, 0);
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
    const bool isFalse = run.name.ends_with("/bin/false");
    EXPECT_EQ(run.outcome.code, isFalse ? 1 : 0) << run.name;
  }
  EXPECT_EQ(supervisor.running(), 0U);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
}

TEST(Supervisor, ReapsAStrangerWithoutHanging) {
  // A child the supervisor never started, as one inherited across exec
  // would be: it must be reaped silently.
  const pid_t stranger = fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) _exit(9);
  siginfo_t ended{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(stranger), &ended, WEXITED | WNOWAIT), 0);

  const ChildSetup setup(environ);
  Supervisor supervisor;
  Spawner spawner(setup);
  Supervisor::Start start;
  startRecorded(supervisor, spawner, start, "/bin/true", "true");
  supervisor.closeLaunch();

  std::vector<Supervisor::Finished> finished;
  while (auto next = supervisor.waitNext()) finished.push_back(std::move(*next));
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_EQ(finished[0].name, "true");
  EXPECT_EQ(waitpid(stranger, nullptr, WNOHANG), -1) << "stranger not reaped";
}

TEST(Supervisor, ProgramEndingBeforeItsStartIsRecordedIsStillReported) {
  const ChildSetup setup(environ);
  Supervisor supervisor;
  Spawner spawner(setup);
  Supervisor::Start start;
  supervisor.beginStart(start);
  const auto started = spawner.start("/bin/false", start.childPidSlot());
  ASSERT_EQ(started.error, 0);
  EXPECT_EQ(*start.childPidSlot(), started.pid) << "the kernel fills in the pid";

  std::vector<Supervisor::Finished> reaped;
  std::thread reaper([&] {
    while (auto next = supervisor.waitNext()) reaped.push_back(std::move(*next));
  });
  // Let the child end and the reaper find it before the start is recorded:
  // it must wait for the record, not drop the child as a stranger.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOWAIT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  supervisor.finishStart(start, started.pid, "false", false);
  supervisor.closeLaunch();
  reaper.join();

  ASSERT_EQ(reaped.size(), 1U);
  EXPECT_EQ(reaped[0].name, "false");
  EXPECT_EQ(reaped[0].outcome.kind, RunOutcome::Kind::Exited);
  EXPECT_EQ(reaped[0].outcome.code, 1);
}

TEST(Supervisor, ClosedWithNothingStartedReturnsAtOnce) {
  Supervisor supervisor;
  supervisor.closeLaunch();
  EXPECT_FALSE(supervisor.waitNext());
}

}  // namespace
}  // namespace velmor
