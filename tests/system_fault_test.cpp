// The launcher where the system works against it: pids handed out again at
// once, and starts refused by a sandbox. The pid-space workload needs the
// machine's CPUs to itself, or live children waiting for a CPU fill the
// space as well: CTest runs this binary's tests alone.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_support.h"
#include "emulation.h"
#include "platform_texts.h"

namespace velmor::test {
namespace {

// Signals that end a process without a core file.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGKILL,   SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
                                  SIGTERM, SIGPROF, SIGVTALRM, 34,      40,      64};

// Thousands of services in a pid space of a few hundred, ending at once:
// every pid is handed out again and again while its last owner's end is
// still being matched. Each service's outcome is spelled in its name (an
// exit status, a signal or a missing program, varying from one name to the
// next), so a status reported under another run's name, a lost line or a
// doubled one shows.
// Orphans come to the launcher as process 1 meanwhile: children it never
// started, which it must reap without mistaking them for runs.
TEST(Faults, EveryRunGetsItsOwnOutcomeThoughPidsAreReusedAtOnce) {
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  if (!pidMaxPerNamespace()) GTEST_SKIP() << "this kernel keeps one pid_max for the whole machine";
  if (underEmulation()) {
    GTEST_SKIP() << "under " << emulator()
                 << ": qemu-user aborts when a full pid space keeps it from creating a thread";
  }
  Sandbox sandbox;
  sandbox.addService("orphan0");
  std::vector<std::string> names;
  std::vector<std::string> failures;
  constexpr int kServices = 8000;
  for (int i = 0; i < kServices; ++i) {
    if (i % 32 == 31) {
      names.emplace_back("orphan0");  // exits 0, leaving an orphan behind
      continue;
    }
    std::string name = std::to_string(i);
    if (i % 8 == 5) {
      // Its exec fails: its child ends at once, its pid soon another's.
      name += "-missing";
      failures.push_back(startFailure(name, "no such file or directory"));
      names.push_back(name);
      continue;
    }
    if (i % 3 == 1) {
      const int signal =
          kEndingSignals[static_cast<std::size_t>(i / 3) % std::size(kEndingSignals)];
      name += "-signal" + std::to_string(signal);
      failures.push_back(failure(name, "signal: " + systemSignalText(signal)));
    } else {
      const int status = i % 32 == 7 ? 0 : 1 + (i * 7) % 254;
      name += "-exit" + std::to_string(status);
      if (status != 0) failures.push_back(failure(name, "exit status " + std::to_string(status)));
    }
    sandbox.addProgram(name, VELMOR_TEST_EXIT_STATUS);
    names.push_back(name);
  }
  sandbox.writeManifest(manifestOf(names));
  LaunchOptions options;
  options.pidNamespace = true;
  // Under a sanitizer the starts outrun the CPUs their children need to
  // end, and live children are a real limit: the space then holds more.
  options.pidMax = VELMOR_SANITIZED ? 3000 : 500;
  options.timeout = std::chrono::seconds(120);
  const LaunchResult result = launch(sandbox, options);
  expectCleanExit(result);
  EXPECT_EQ(checkConsole(result.output, names, failures), "");
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__)) && defined(__NR_clone3)
#define VELMOR_CAN_FILTER_CLONE3 1
// Refuses clone3 with `clone3Errno` and, when `sharedMemory`, clone that
// would make a process sharing our memory with EPERM: what container
// sandboxes have done to glibc's starts over the years.
bool refuseClones(int clone3Errno, bool sharedMemory) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#else
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif
  const auto refuse = [](int error) {
    return sock_filter(BPF_STMT(
        BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
  };
  const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      allow,
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      refuse(clone3Errno),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
      allow,
      // The flags' low word (both targets are little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, sharedMemory ? CLONE_VM : 0U, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0),
      refuse(EPERM),
      allow,
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Whether the filter can be had here and refuses what it must.
bool canRefuseClones() {
  const pid_t probe = fork();
  if (probe == 0) {
    if (!refuseClones(EPERM, true)) _exit(1);
    const long refused = syscall(__NR_clone3, nullptr, 0);
    if (refused != -1 || errno != EPERM) _exit(2);
    static char stack[4096];
    const pid_t shared = clone([](void*) { return 0; }, stack + sizeof stack,
                               CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    _exit(shared < 0 && errno == EPERM ? 0 : 3);
  }
  int status = 0;
  if (probe < 0 || waitpid(probe, &status, 0) != probe) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes the program at `path` one that asks for a capability (CAP_NET_RAW,
// as "effective"), so that its exec fails with EPERM where that capability
// is out of the bounding set. Needs root and extended attributes.
bool requireCapability(const std::string& path, std::string& why) {
  if (geteuid() != 0) {
    why = "needs root to give a program file capabilities";
    return false;
  }
  const std::uint32_t capability[5] = {VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE,
                                       1U << CAP_NET_RAW, 0, 0, 0};
  if (setxattr(path.c_str(), "security.capability", capability, sizeof capability, 0) != 0) {
    why = std::string("no file capabilities here: ") + std::strerror(errno);
    return false;
  }
  return true;
}
#else
#define VELMOR_CAN_FILTER_CLONE3 0
bool refuseClones(int, bool) { return false; }
bool canRefuseClones() { return false; }
bool requireCapability(const std::string&, std::string& why) {
  why = "file capabilities are Linux's";
  return false;
}
#endif

// Where the system refuses the calls a start is made of, every start still
// gets its true report: the launcher starts another way. A failure that is
// the exec's own (EPERM too, from a program asking for a capability the
// launcher cannot grant) is still reported as that failure.
TEST(Faults, ASandboxRefusingCloneCallsStillGetsTrueReports) {
  if (underEmulation())
    GTEST_SKIP() << "under " << emulator() << ": the filter would see the emulator's own calls";
  if (!VELMOR_CAN_FILTER_CLONE3 || !canRefuseClones())
    GTEST_SKIP() << "no seccomp filter for clone and clone3 on this system";
  const struct {
    const char* what;
    int clone3Errno;
    bool sharedMemory;
  } cases[] = {
      {"clone3 refused with EPERM, as older container profiles do", EPERM, false},
      {"clone3 refused with ENOSYS, so that the C library falls back to clone", ENOSYS, false},
      {"clone3 absent and memory-sharing clones refused", ENOSYS, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    for (const char* name : {"exit3", "exit0", "signal9"}) sandbox.addService(name);
    sandbox.addFile("noshebang", "echo hello\n");
    std::vector<std::string> names = {"exit3",     "missing", "exit0",
                                      "noshebang", "signal9", "missing"};
    std::vector<std::string> failures = {
        failure("exit3", "exit status 3"), startFailure("missing", "no such file or directory"),
        startFailure("noshebang", "exec format error"), failure("signal9", "signal: killed"),
        startFailure("missing", "no such file or directory")};
    // A copy, not a link: its attributes must not reach the build's file.
    const std::string capped = sandbox.path("apps/bin/capped");
    std::filesystem::copy_file(VELMOR_TEST_EXIT_STATUS, capped);
    std::string why;
    const bool withCapped = requireCapability(capped, why);
    if (withCapped) {
      names.emplace_back("capped");
      failures.push_back(startFailure("capped", "operation not permitted"));
    } else {
      std::cout << "an exec of its own refused with EPERM not tried: " << why << "\n";
    }
    sandbox.writeManifest(manifestOf(names));
    LaunchOptions options;
    options.beforeExec = [&] {
#if defined(__linux__)
      if (withCapped && prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0) return false;
#endif
      return refuseClones(c.clone3Errno, c.sharedMemory);
    };
    allowForSanitizerUnderFilter(options);
    const LaunchResult result = launch(sandbox, options);
    expectCleanExit(result);
    EXPECT_EQ(checkConsole(result.output, names, failures), "") << result.output;
  }
}

}  // namespace
}  // namespace velmor::test
