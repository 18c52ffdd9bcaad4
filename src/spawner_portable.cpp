// The portable start backend, for macOS, the BSDs, illumos and any other
// POSIX system: vfork, where the system has one that shares our memory.
//
// The vfork child runs in our memory until it has exec'd or given up, and
// this thread is suspended meanwhile, so the child leaves the errno of a
// failed exec where this thread finds it on resuming. Where vfork is a
// fork underneath (an emulator, a sanitizer's interceptor), the first
// start shows it, and every start goes through a pipe. A build for a
// system whose vfork is not to be trusted (VELMOR_PORTABLE_START=fork)
// never tries it.
//
// posix_spawn is not used: where it is a library routine (glibc, musl, the
// BSDs), its child unblocks its signals before exec while the caller waits
// where no job-control stop reaches it, so a Ctrl-Z at that moment would
// stop the child and leave the launcher's own stop forever unfinished. The
// vfork child here catches the stop signals until its exec instead.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"
#include "spawner.h"

namespace velmor {

#if !defined(VELMOR_FORK_START)
#define VELMOR_FORK_START 0
#endif

// The child runs on this thread's stack.
const std::size_t kChildStackSize = 0;

bool backendSharesMemory() noexcept { return VELMOR_HAVE_VFORK && VELMOR_FORK_START == 0; }

bool backendLeavesSharedStartsInFlight() noexcept { return false; }

namespace {

#if VELMOR_HAVE_VFORK
// Apart, so that the frame vfork returns into twice holds nothing else.
// `ran` shows that the child ran in our memory.
__attribute__((noinline)) pid_t vforkSharing(const ChildSetup& setup, const char* path,
                                             char* const* argv, int reportFd, volatile int& ran,
                                             volatile int& error) noexcept {
  const pid_t pid = ::vfork();
  if (pid == 0) {
    ran = 1;
    const int failed = execInChild(setup, path, argv, true, reportFd);
    error = failed;
    if (reportFd >= 0) {
      while (::write(reportFd, &failed, sizeof failed) < 0 && errno == EINTR) {
      }
    }
    ::_exit(127);
  }
  return pid;
}

__attribute__((noinline)) pid_t vforkProbe(volatile int& ran) noexcept {
  const pid_t pid = ::vfork();
  if (pid == 0) {
    ran = 1;
    ::_exit(0);
  }
  return pid;
}
#endif

}  // namespace

SharingProbe probeSharingMemory(void* /*stack*/) noexcept {
#if VELMOR_HAVE_VFORK
  volatile int ran = 0;
  pid_t pid;
  {
    const ForkGuard guard;
    const AllSignalsBlocked blocked;
    pid = vforkProbe(ran);
  }
  if (pid < 0) {
    const int error = errno;
    return error == ENOSYS || error == EPERM ? SharingProbe{false, 0} : SharingProbe{false, error};
  }
  // It exits at once, and signals its end: reaped here before any start
  // is in flight, it is no run's.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {ran != 0, 0};
#else
  return {false, 0};
#endif
}

// A vfork suspends this thread until the child's exec is over: never left
// in flight.
SharedStart startSharingMemory(const ChildSetup& setup, void* /*stack*/, const char* path,
                               const int* report, bool /*briefly*/) noexcept {
#if VELMOR_HAVE_VFORK
  char* argv[] = {const_cast<char*>(path), nullptr};
  volatile int ran = 0;
  volatile int error = 0;
  pid_t pid;
  {
    const ForkGuard guard;
    const AllSignalsBlocked blocked;
    pid = vforkSharing(setup, path, argv, report != nullptr ? report[1] : -1, ran, error);
  }
  const int vforkError = errno;
  int piped = 0;
  if (report != nullptr) {
    // Where vfork is a fork underneath, this thread resumes at once: the
    // pipe's end comes at the child's exec or exit.
    ::close(report[1]);
    if (pid > 0) {
      piped = readExecReport(report[0]);
    }
  }
  if (pid < 0) {
    return {-1, vforkError, false, 0};
  }
  return {pid, 0, ran != 0, ran != 0 ? error : piped};
#else
  (void)setup;
  (void)path;
  if (report != nullptr) {
    ::close(report[1]);
  }
  return {-1, ENOSYS, false, 0};
#endif
}

SharedStart finishSharingMemory(void* /*stack*/, int /*report*/) noexcept { return {}; }

}  // namespace velmor
