# Asks the compiler which platform calls this system offers, so that each
# service uses the best one it has and a plain POSIX form otherwise. Each
# answer is a cache variable VELMOR_HAVE_<NAME> (1 or empty), which a
# build may set beforehand to leave a call out: the "portable" preset does,
# to build here what a system without them compiles. The answers reach the
# code as VELMOR_HAVE_<NAME>=0 or 1 through VELMOR_PLATFORM_DEFINITIONS.
#
# VELMOR_CAN_LINK_STATIC says whether -static links a C++ program here.

include(CheckCXXSourceCompiles)

set(VELMOR_PLATFORM_DEFINITIONS "")

# velmor_check(NAME SOURCE): whether SOURCE compiles and links.
function(velmor_check name source)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("${source}" VELMOR_HAVE_${name})
  if(VELMOR_HAVE_${name})
    set(value 1)
  else()
    set(value 0)
  endif()
  message(STATUS "Platform call ${name}: ${value}")
  set(VELMOR_PLATFORM_DEFINITIONS ${VELMOR_PLATFORM_DEFINITIONS} VELMOR_HAVE_${name}=${value}
      PARENT_SCOPE)
endfunction()

# Marking every descriptor from N up close-on-exec in one call: Linux 5.11
# and FreeBSD 13 have the call, libraries without its wrapper the number.
velmor_check(CLOSE_RANGE [[
#include <unistd.h>
#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif
int main() { return close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); }
]])
velmor_check(SYS_CLOSE_RANGE [[
#include <sys/syscall.h>
#include <unistd.h>
int main() { return static_cast<int>(syscall(SYS_close_range, 3U, ~0U, 1U << 2)); }
]])
velmor_check(PIPE2 [[
#include <fcntl.h>
#include <unistd.h>
int main() { int fds[2]; return pipe2(fds, O_CLOEXEC); }
]])
# The system call itself, where the library's pipe2 may quietly fall back to
# two steps of its own when the kernel refuses it (musl does, on ENOSYS).
velmor_check(SYS_PIPE2 [[
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
int main() { int fds[2]; return static_cast<int>(syscall(SYS_pipe2, fds, O_CLOEXEC)); }
]])
# Thread-safe texts that say when a number has none (glibc 2.32).
velmor_check(STRERRORDESC_NP [[
#include <string.h>
int main() { return strerrordesc_np(2) != nullptr ? 0 : 1; }
]])
velmor_check(SIGDESCR_NP [[
#include <string.h>
int main() { return sigdescr_np(2) != nullptr ? 0 : 1; }
]])
# Taking a pending signal without a handler, with its origin, blocking or
# not: POSIX, though macOS lacks both calls.
velmor_check(SIGTIMEDWAIT [[
#include <signal.h>
int main() {
  sigset_t set;
  sigemptyset(&set);
  siginfo_t info;
  const timespec none{};
  return sigtimedwait(&set, &info, &none) + sigwaitinfo(&set, &info);
}
]])
# A descriptor that is readable while a signal is pending, and takes none
# (Linux): a wait that leaves what it waits for to be taken under a lock.
velmor_check(SIGNALFD [[
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
int main() {
  sigset_t set;
  sigemptyset(&set);
  pollfd watch{signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK), POLLIN, 0};
  return poll(&watch, 1, 0);
}
]])
velmor_check(MALLOPT_ARENA_MAX [[
#include <malloc.h>
int main() { return mallopt(M_ARENA_MAX, 1); }
]])
velmor_check(SCHED_GETAFFINITY [[
#include <sched.h>
int main() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
}
]])
# A start that needs no descriptor, for when none is left for a report
# pipe: the child shares our memory until it execs (not in POSIX since
# 2008, but on Linux, macOS and the BSDs).
velmor_check(VFORK [[
#include <unistd.h>
int main() {
  const pid_t pid = vfork();
  if (pid == 0) _exit(0);
  return pid < 0 ? 1 : 0;
}
]])
# Threads as the process table counts them: Linux counts each against
# RLIMIT_NPROC and a pids cgroup until the kernel has dropped it.
velmor_check(SYS_TGKILL [[
#include <sys/syscall.h>
#include <unistd.h>
int main() {
  const long self = syscall(SYS_gettid);
  return static_cast<int>(syscall(SYS_tgkill, getpid(), self, 0));
}
]])
# The linux start backend: clone() sharing our memory, the raw system
# calls its child makes, the futex its starter waits in, and the kernel's
# struct sigaction for this architecture (src/kernel_sigaction.h).
velmor_check(SHARED_CLONE [[
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "${CMAKE_CURRENT_SOURCE_DIR}/src/kernel_sigaction.h"
static_assert(velmor::kernel::kSigactionKnown, "the kernel's struct sigaction is not known here");
static int child(void*) { return 0; }
static char stack[4096];
int main() {
  long calls[] = {SYS_rt_sigaction, SYS_rt_sigprocmask, SYS_dup3, SYS_execve, SYS_exit_group,
                  SYS_write, SYS_futex, FUTEX_WAIT};
  static int word = 1;
  return clone(child, stack + sizeof stack, CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, nullptr,
               nullptr, nullptr, &word) + static_cast<int>(calls[0]);
}
]])
# macOS declares environ in no header; POSIX only requires programs to.
velmor_check(ENVIRON_DECLARED [[
#include <unistd.h>
int main() { return environ != nullptr ? 0 : 1; }
]])

if(APPLE)
  # Apple ships no static libc and its linker makes no static executables.
  set(VELMOR_CAN_LINK_STATIC OFF)
else()
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static)
  check_cxx_source_compiles([[
#include <string>
int main(int argc, char**) { return static_cast<int>(std::to_string(argc).size()); }
]] VELMOR_CAN_LINK_STATIC)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  unset(CMAKE_REQUIRED_QUIET)
endif()
