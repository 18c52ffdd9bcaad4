// Marking inherited descriptors close-on-exec, each way the platform unit
// has: one call, the process's own descriptor list, and the walk up to the
// hard limit, each made to run by refusing or hiding the ways before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.h"
#include "emulation.h"
#include "platform.h"

namespace velmor {
namespace {

enum class Way { OneCall, DescriptorList, HardLimitWalk };

// Hides /proc and /dev from this process (a mount namespace of its own), so
// that no descriptor list is there to read.
bool hideDescriptorLists() {
#if defined(__linux__)
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0 &&
         ::mount("none", "/dev", "tmpfs", 0, nullptr) == 0;
#else
  return false;
#endif
}

bool refuseCloseRange() {
#if defined(__NR_close_range)
  return test::refuseCallsHere({{__NR_close_range, ENOSYS}});
#else
  return true;  // nothing to refuse: the system has no such call
#endif
}

// In a child: descriptor `high` open and inheritable, both limits lowered
// below it, `way` the only one left; exits 0 when it was marked, 1 when not,
// 2 and up when the setting could not be made.
int markedInChild(Way way, const test::HighDescriptor& high) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    rlimit reach{};
    ::getrlimit(RLIMIT_NOFILE, &reach);
    reach.rlim_cur = reach.rlim_max;  // the soft limit may lie below it
    ::setrlimit(RLIMIT_NOFILE, &reach);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, high.number) != high.number) ::_exit(2);
    const rlimit lowered{high.lowered, high.lowered};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ::_exit(3);
    if (way != Way::OneCall && !refuseCloseRange()) ::_exit(4);
    if (way == Way::HardLimitWalk && !hideDescriptorLists()) ::_exit(5);
    platform::markCloseOnExecFrom(3);
    const int flags = ::fcntl(high.number, F_GETFD);
    ::_exit(flags >= 0 && (flags & FD_CLOEXEC) != 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Platform, MarksADescriptorAboveBothLimitsEachWay) {
  std::string why;
  const test::HighDescriptor high = test::descriptorAboveLoweredLimits(why);
  if (high.number < 0) GTEST_SKIP() << why;
  const struct {
    const char* what;
    Way way;
  } cases[] = {
      {"one call", Way::OneCall},
      {"the descriptor list", Way::DescriptorList},
      {"the walk up to the hard limit", Way::HardLimitWalk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.way != Way::OneCall && (test::underEmulation() || !test::canRefuseCalls())) {
      std::cout << c.what << " not tried: no seccomp filter here"
                << (test::underEmulation() ? " (the emulator's own calls would meet it)" : "")
                << "\n";
      continue;
    }
    const int result = markedInChild(c.way, high);
    if (result == 5) {
      std::cout << c.what << " not tried: no mount namespace here to hide /proc and /dev in"
                << (::geteuid() != 0 ? " (needs root)" : "") << "\n";
      continue;
    }
    EXPECT_EQ(result, 0) << "1: left inheritable; 2 and up: the child could not set up";
  }
}

}  // namespace
}  // namespace velmor
