#include "outcome.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

namespace velmor {
namespace {

TEST(ErrorText, UsesThePlatformTextInLowerCase) {
  const struct {
    int error;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ENOEXEC, "exec format error"},
      {EAGAIN, "resource temporarily unavailable"},
      {EINVAL, "invalid argument"},
      {EMFILE, "too many open files"},
      {ETXTBSY, "text file busy"},
      {0, "success"},
      {4095, "errno 4095"},
      {-3, "errno -3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errnoText(c.error), c.text) << c.error;
  }
}

TEST(SignalText, UsesThePlatformDescriptionExceptAbort) {
  const struct {
    int signal;
    const char* text;
  } cases[] = {
      {SIGKILL, "killed"},      {SIGTERM, "terminated"},         {SIGINT, "interrupt"},
      {SIGABRT, "abort trap"},  {SIGSEGV, "segmentation fault"}, {SIGHUP, "hangup"},
      {SIGPIPE, "broken pipe"}, {SIGRTMIN + 2, "signal 36"},     {200, "signal 200"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signalText(c.signal), c.text) << c.signal;
  }
}

TEST(FailureText, CoversEveryOutcome) {
  const struct {
    RunOutcome outcome;
    std::optional<std::string> text;
  } cases[] = {
      {RunOutcome::startFailed(ENOENT), "fork/exec ./apps/bin/x: no such file or directory"},
      {RunOutcome::startFailed(4000), "fork/exec ./apps/bin/x: errno 4000"},
      {{RunOutcome::Kind::Exited, 0, false}, std::nullopt},
      {{RunOutcome::Kind::Exited, 3, false}, "exit status 3"},
      {{RunOutcome::Kind::Exited, 255, false}, "exit status 255"},
      {{RunOutcome::Kind::Signaled, SIGKILL, false}, "signal: killed"},
      {{RunOutcome::Kind::Signaled, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{RunOutcome::Kind::Signaled, 50, true}, "signal: signal 50 (core dumped)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureText(c.outcome, "./apps/bin/x"), c.text);
  }
}

TEST(RunOutcome, DecodesHowAChildEnded) {
  const struct {
    int code;
    int status;
    RunOutcome::Kind kind;
    bool core;
  } cases[] = {
      {CLD_EXITED, 3, RunOutcome::Kind::Exited, false},
      {CLD_EXITED, 0, RunOutcome::Kind::Exited, false},
      {CLD_KILLED, SIGKILL, RunOutcome::Kind::Signaled, false},
      {CLD_DUMPED, SIGSEGV, RunOutcome::Kind::Signaled, true},
  };
  for (const auto& c : cases) {
    siginfo_t info{};
    info.si_code = c.code;
    info.si_status = c.status;
    const RunOutcome outcome = RunOutcome::fromSiginfo(info);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.code, c.status);
    EXPECT_EQ(outcome.coreDumped, c.core);
  }
}

}  // namespace
}  // namespace velmor
