// Service runs from within the process: the paths a launch reaches only
// when memory or the system itself fails it.
#include "service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "e2e_support.h"
#include "platform_texts.h"
#include "reports.h"
#include "spawner.h"
#include "supervised.h"
#include "supervisor.h"

namespace velmor {
namespace {

using test::eventually;

// Runs the test body in `directory`, as the launcher runs in its own.
class InDirectory {
 public:
  explicit InDirectory(const std::string& directory) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

// A run table too small for every run: a start that finds no record left
// is never attempted, and gets a failure line of its own.
TEST(Service, AStartWithNoRecordLeftFailsForWantOfMemory) {
  test::Sandbox sandbox;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("nap60000-" + std::to_string(i));
  sandbox.listServices(names);
  const InDirectory inSandbox(sandbox.dir());
  test::Supervised reaping(1);  // the smallest table, a few dozen runs
  reaping.supervision.reaper.startThread();
  {
    const ChildSetup setup(environ, reaping.plan);
    Spawner spawner(setup);
    ServiceStarter starter(spawner, reaping.supervision);
    for (const std::string& name : names) {
      EXPECT_NE(starter.start(name), StartResult::HandedBack);
    }
  }
  // Those that were started end now, killed. A started service writes its
  // pid at once; one refused never does, and its line is already out.
  int started = 0;
  bool accounted = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const std::string& name : names) {
    for (;;) {
      if (const auto pid = sandbox.readOut(name); pid && pid->ends_with('\n')) {
        ++started;
        ::kill(std::stoi(*pid), SIGKILL);
        break;
      }
      const std::vector<std::string> soFar = reaping.lines();
      if (std::find(soFar.begin(), soFar.end(),
                    test::startFailure(name, test::systemErrorText(ENOMEM))) != soFar.end()) {
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << name << " neither ran nor failed";
        accounted = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!accounted) break;
  }
  reaping.finish();

  std::vector<std::string> expected;
  for (const std::string& name : names) {
    const bool ran = sandbox.readOut(name).has_value();
    expected.push_back(ran ? test::failure(name, "signal: killed")
                           : test::startFailure(name, test::systemErrorText(ENOMEM)));
  }
  std::vector<std::string> got = reaping.lines();
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
  EXPECT_GT(started, 0);
  EXPECT_LT(started, static_cast<int>(names.size())) << "every run found a record";
}

// A record held by another start in flight is freed as that start ends: a
// start refused one waits for it rather than failing, and fails for want
// of a record only once live runs hold every one.
TEST(Service, AStartWaitsForARecordHeldByAStartInFlight) {
  test::Sandbox sandbox;
  sandbox.addService("exit0");
  const InDirectory inSandbox(sandbox.dir());
  test::Supervised reaping(1);  // the built-in table
  Supervisor& supervisor = reaping.supervisor;
  ASSERT_TRUE(reaping.supervision.reaper.startThread());
  const std::size_t records = supervisor.records();
  std::vector<Supervisor::Start> live(records - 1);
  std::vector<pid_t> sleepers;
  for (Supervisor::Start& start : live) {
    ASSERT_TRUE(supervisor.beginStart(start));
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    sleepers.push_back(pid);
    supervisor.finishStart(start, {pid, 0}, "sleeper");
  }
  Supervisor::Start held;
  ASSERT_TRUE(supervisor.beginStart(held));  // the last record, in flight
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    supervisor.giveBack(held);
  });
  {
    const ChildSetup setup(environ, reaping.plan);
    Spawner spawner(setup);
    ServiceStarter starter(spawner, reaping.supervision);
    EXPECT_EQ(starter.start("exit0", Refusal::Report), StartResult::Running)
        << "refused a record that a start in flight was about to give back";
    holder.join();
    // Now live runs hold every record: only its own one frees itself.
    const pid_t last = ::fork();
    if (last == 0) {
      ::pause();
      ::_exit(0);
    }
    ASSERT_TRUE(eventually([&] { return supervisor.beginStart(held); }));
    supervisor.finishStart(held, {last, 0}, "sleeper");
    sleepers.push_back(last);
    EXPECT_EQ(starter.start("exit0", Refusal::Report), StartResult::Reported);
  }
  for (const pid_t pid : sleepers) ::kill(pid, SIGKILL);
  reaping.finish();
  std::vector<std::string> got = reaping.lines();
  std::vector<std::string> expected(sleepers.size(), test::failure("sleeper", "signal: killed"));
  expected.push_back(test::startFailure("exit0", test::systemErrorText(ENOMEM)));
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

// Records held by runs that have ended and wait to be reaped are freed by a
// reaper pass: a start refused a record has one made before anything else,
// here by the starting thread itself, which is the reaper where no reaper
// thread runs.
TEST(Service, ARefusedRecordIsFreedByAReaperPassFirst) {
  test::Sandbox sandbox;
  sandbox.addService("exit0");
  const InDirectory inSandbox(sandbox.dir());
  test::Supervised reaping(1);  // the built-in table, and no reaper thread
  Supervisor& supervisor = reaping.supervisor;
  std::vector<Supervisor::Start> ended(supervisor.records());
  for (Supervisor::Start& start : ended) {
    ASSERT_TRUE(supervisor.beginStart(start));
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    supervisor.finishStart(start, {pid, 0}, "quiet");
  }
  Supervisor::Start probe;
  ASSERT_FALSE(supervisor.beginStart(probe)) << "the records were not all taken";
  {
    const ChildSetup setup(environ, reaping.plan);
    Spawner spawner(setup);
    ServiceStarter starter(spawner, reaping.supervision);
    EXPECT_EQ(starter.start("exit0", Refusal::Report), StartResult::Running)
        << "refused a record that ended runs held";
  }
  reaping.finish();
  EXPECT_TRUE(reaping.lines().empty());
}

// SIGCHLD set to be ignored behind the supervisor's back, after a start:
// the kernel then reaps its children itself and their statuses are gone.
// The reaper must end once the launch is over instead of waiting for them.
TEST(Service, TheReaperEndsWhenChildrenAreReapedBehindItsBack) {
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::alarm(20);  // a reaper that hangs fails the test loudly
    test::Supervised reaping(4);
    Supervisor& supervisor = reaping.supervisor;
    Supervisor::Start start;
    if (!supervisor.beginStart(start)) ::_exit(2);
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::pause();
      ::_exit(0);
    }
    supervisor.finishStart(start, {sleeper, 0}, "sleeper");
    reaping.supervision.reaper.startThread();
    ::signal(SIGCHLD, SIG_IGN);
    ::kill(sleeper, SIGKILL);
    // Gone without a word: an ignored SIGCHLD is not sent. The reaper
    // learns of it when it next looks, as the launch is closed.
    while (::kill(sleeper, 0) == 0) ::usleep(1000);
    reaping.finish();
    ::_exit(reaping.lines().empty() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  ASSERT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "the reaper hung";
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmor
