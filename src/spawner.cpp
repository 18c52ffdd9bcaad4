#include "spawner.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's clone interceptor treats every clone as a fork; with
// CLONE_VM the child's fork bookkeeping lands in our own memory and wrecks
// the parent's. The child here runs no instrumented code, so glibc's entry
// point behind the interceptor is the honest one to call.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#define VELMOR_CLONE __clone
#else
#define VELMOR_CLONE ::clone
#endif

namespace velmor {
namespace {

constexpr std::size_t kChildStackSize = std::size_t{64} * 1024;

int openNullDevice(int flags) {
  int fd;
  do {
    fd = ::open("/dev/null", flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void markInheritedCloseOnExec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  // Kernels before 5.11 lack the flag: walk the descriptor table instead.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const int last = limit > 0 && limit < (1L << 20) ? static_cast<int>(limit) : (1 << 20);
  for (int fd = 3; fd < last; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
      ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* environment;
  int nullInput;
  int nullOutput;
  int error;  // written by the child, read once the parent resumes
};

// Runs in the child, on the spawner's stack and in the parent's address
// space until execve replaces it. Only raw system calls are safe here: no
// allocation, no locks, no sanitizer hooks, and errno is the parent thread's
// (it is suspended until we exec or exit, so clobbering it is harmless).
__attribute__((no_sanitize("address", "undefined", "thread"))) int childMain(void* raw) {
  auto* args = static_cast<ChildArgs*>(raw);
  const unsigned long emptyMask = 0;  // the kernel's sigset_t on 64-bit targets
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &emptyMask, nullptr, sizeof emptyMask) == 0 &&
      ::syscall(SYS_dup3, args->nullInput, 0, 0) == 0 &&
      ::syscall(SYS_dup3, args->nullOutput, 1, 0) == 1 &&
      ::syscall(SYS_dup3, args->nullOutput, 2, 0) == 2) {
    ::syscall(SYS_execve, args->path, args->argv, args->environment);
  }
  args->error = errno != 0 ? errno : EINVAL;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

}  // namespace

void prepareProcess() noexcept {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &defaultAction, nullptr);

  // Descriptors opened later must never land on 0 to 2, or a child's dup3
  // onto that number would be a no-op that leaves it close-on-exec.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int opened;
      do {
        opened = ::open("/dev/null", O_RDWR);
      } while (opened < 0 && errno == EINTR);
      if (opened >= 0 && opened != fd) {
        ::close(opened);
      }
    }
  }
  markInheritedCloseOnExec();
}

std::vector<char*> uniqueEnvironment(char* const* environment) {
  std::vector<char*> unique;
  std::unordered_set<std::string_view> seen;
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string_view name = variable.substr(0, variable.find('='));
    if (seen.insert(name).second) {
      unique.push_back(*entry);
    }
  }
  unique.push_back(nullptr);
  return unique;
}

ChildSetup::ChildSetup(char* const* environment) {
  try {
    environment_ = uniqueEnvironment(environment);
  } catch (const std::bad_alloc&) {
    openError_ = ENOMEM;
    return;
  }
  nullInput_ = openNullDevice(O_RDONLY);
  if (nullInput_ < 0) {
    openError_ = errno;
    return;
  }
  nullOutput_ = openNullDevice(O_WRONLY);
  if (nullOutput_ < 0) {
    openError_ = errno;
  }
}

ChildSetup::~ChildSetup() {
  if (nullInput_ >= 0) {
    ::close(nullInput_);
  }
  if (nullOutput_ >= 0) {
    ::close(nullOutput_);
  }
}

Spawner::~Spawner() {
  if (stack_ != nullptr) {
    ::munmap(stack_, stackSize_);
  }
}

Spawner::Result Spawner::start(const char* path, pid_t* childPid) {
  if (setup_.openError() != 0) {
    return {-1, setup_.openError()};
  }
  if (stack_ == nullptr) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = kChildStackSize + page;
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) {
      return {-1, errno};
    }
    // A guard page below the stack turns an overflow into a fault, not
    // silent corruption of whatever is mapped beneath.
    ::mprotect(mapped, page, PROT_NONE);
    stack_ = mapped;
    stackSize_ = size;
  }

  char* argv[] = {const_cast<char*>(path), nullptr};
  ChildArgs args{path, argv, setup_.environment(), setup_.nullInput(), setup_.nullOutput(), 0};
  void* stackTop = static_cast<char*>(stack_) + stackSize_;
  // CLONE_VFORK suspends this thread until the child has exec'd or exited,
  // so args.error is settled when clone returns.
  const int flags =
      CLONE_VM | CLONE_VFORK | SIGCHLD | (childPid != nullptr ? CLONE_PARENT_SETTID : 0);
  const pid_t pid = VELMOR_CLONE(childMain, stackTop, flags, &args, childPid);
  if (pid < 0) {
    return {-1, errno};
  }
  return {pid, args.error};
}

}  // namespace velmor
