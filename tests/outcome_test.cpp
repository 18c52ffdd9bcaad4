#include "outcome.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "platform_texts.h"
#include "temp_dir.h"

namespace velmor {
namespace {

std::string joined(const FailureLine& line) {
  std::string text;
  for (const std::string_view piece : line.pieces()) text += piece;
  return text;
}

TEST(ErrorText, UsesTheSystemTextInLowerCase) {
  const struct {
    int error;
    std::string text;
  } cases[] = {
      // The texts users see on every platform.
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ENOEXEC, "exec format error"},
      // What this platform calls the others (platform_texts.h).
      {EAGAIN, test::systemErrorText(EAGAIN)},
      {EMFILE, test::systemErrorText(EMFILE)},
      {ENAMETOOLONG, test::systemErrorText(ENAMETOOLONG)},
      {ENOMEM, test::systemErrorText(ENOMEM)},
      {ENOSYS, test::systemErrorText(ENOSYS)},
      // Numbers without a text.
      {4095, "errno 4095"},
      {-3, "errno -3"},
  };
  for (const auto& c : cases) {
    TextBuffer buffer;
    EXPECT_EQ(errnoText(c.error, buffer), c.text) << c.error;
  }
}

TEST(SignalText, UsesTheSystemNameExceptForAbort) {
  const struct {
    int signal;
    std::string text;
  } cases[] = {
    {SIGKILL, "killed"},
    {SIGTERM, "terminated"},
    {SIGINT, "interrupt"},
    {SIGABRT, "abort trap"},
    {SIGSEGV, "segmentation fault"},
    {SIGHUP, test::systemSignalText(SIGHUP)},
    {SIGQUIT, test::systemSignalText(SIGQUIT)},
    {SIGUSR1, test::systemSignalText(SIGUSR1)},
#if defined(SIGRTMIN)
    // Real-time signals have numbers, not names, whatever the C library
    // makes up for them ("Real-time signal 2", "RT36").
    {SIGRTMIN, "signal " + std::to_string(SIGRTMIN)},
    {SIGRTMIN + 2, "signal " + std::to_string(SIGRTMIN + 2)},
    {SIGRTMAX, "signal " + std::to_string(SIGRTMAX)},
#endif
#if defined(__linux__)
    // Below SIGRTMIN, kept by the C library for its threads: no name.
    {32, "signal 32"},
#endif
    {200, "signal 200"},
    {0, "signal 0"},
    {-1, "signal -1"},
  };
  for (const auto& c : cases) {
    TextBuffer buffer;
    EXPECT_EQ(signalText(c.signal, buffer), c.text) << c.signal;
  }
}

TEST(FailureLine, CoversEveryOutcome) {
  const struct {
    RunOutcome outcome;
    std::string line;
  } cases[] = {
      {RunOutcome::startFailed(ENOENT),
       "Error executing service x: fork/exec ./apps/bin/x: no such file or directory\n"},
      {RunOutcome::startFailed(4000),
       "Error executing service x: fork/exec ./apps/bin/x: errno 4000\n"},
      {{RunOutcome::Kind::Exited, 0, false}, ""},
      {{RunOutcome::Kind::Exited, 3, false}, "Error executing service x: exit status 3\n"},
      {{RunOutcome::Kind::Exited, 255, false}, "Error executing service x: exit status 255\n"},
      {{RunOutcome::Kind::Signaled, SIGKILL, false}, "Error executing service x: signal: killed\n"},
      {{RunOutcome::Kind::Signaled, SIGSEGV, true},
       "Error executing service x: signal: segmentation fault (core dumped)\n"},
      {{RunOutcome::Kind::Signaled, 200, true},
       "Error executing service x: signal: signal 200 (core dumped)\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(FailureLine("x", c.outcome)), c.line);
  }
}

// Children that really end each way, decoded from what waitid reports.
TEST(RunOutcome, DecodesHowRealChildrenEnded) {
  const struct {
    const char* what;
    void (*body)();
    RunOutcome::Kind kind;
    int code;
    bool core;
  } cases[] = {
      {"exit 3", [] { _exit(3); }, RunOutcome::Kind::Exited, 3, false},
      {"exit 0", [] { _exit(0); }, RunOutcome::Kind::Exited, 0, false},
      {"killed", [] { raise(SIGKILL); }, RunOutcome::Kind::Signaled, SIGKILL, false},
      {"dumps core",
       [] {
         rlimit core{};
         getrlimit(RLIMIT_CORE, &core);
         core.rlim_cur = core.rlim_max;
         setrlimit(RLIMIT_CORE, &core);
         signal(SIGQUIT, SIG_DFL);
         raise(SIGQUIT);
       },
       RunOutcome::Kind::Signaled, SIGQUIT, true},
  };
  // A core image, if the system writes one, lands in the working directory.
  const test::TempDir cores("velmor-cores");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(cores.path().c_str()) != 0) _exit(98);
      c.body();
      _exit(99);
    }
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED), 0);
    const RunOutcome outcome = RunOutcome::fromSiginfo(info);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.code, c.code);
    if (c.core && !outcome.coreDumped) {
      // Whether a core is written is the system's choice (core_pattern,
      // a file system without room): only claim what it reported.
      std::cout << "no core dump reported by this system for SIGQUIT\n";
      continue;
    }
    EXPECT_EQ(outcome.coreDumped, c.core);
  }
}

}  // namespace
}  // namespace velmor
