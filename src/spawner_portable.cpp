// The portable start backend, for macOS, the BSDs, illumos and any other
// POSIX system.
//
// posix_spawn is the system's own fast start, but only some systems report
// a failed exec through its return value (macOS and NetBSD, whose
// posix_spawn is a system call; FreeBSD, illumos and glibc, which wait for
// the exec in a vfork-style child). Others (OpenBSD, and glibc under an
// emulator that runs vfork as a fork) return 0 and let the child exit 127.
// Setup therefore asks the system once, with a start that must fail; where
// the answer does not come back, or posix_spawn itself is refused (a
// sandbox denying it clone3), every start goes through a pipe
// (startThroughPipe), which needs no memory shared with the child and
// reports what the exec itself says. A build for such a system
// (VELMOR_PORTABLE_START=fork) never tries posix_spawn at all.
//
// posix_spawn may reap a child whose exec failed on its own: such a start
// says so, and the reaper looks at what it saw anew (see Supervisor).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <new>

#include "spawner.h"

namespace velmor {

#if !defined(VELMOR_FORK_START)
#define VELMOR_FORK_START 0
#endif
// Built as for a system whose posix_spawn does not report exec errors:
// every start goes through a pipe.
constexpr bool kForkStart = VELMOR_FORK_START != 0;

struct ChildSetup::Backend {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  bool ready = false;
};

namespace {

#if defined(__GLIBC__) && defined(__linux__) &&                                              \
    (defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__arm__) || \
     defined(__riscv))
// Whether the kernel has `signal` ignored for us, asked directly: glibc's
// sigaction() refuses the signals it keeps for itself. On these targets the
// kernel's struct sigaction begins with the handler.
bool ignoredByKernel(int signal) {
  struct {
    void (*handler)(int);
    unsigned long rest[8];
  } current{};
  return ::syscall(SYS_rt_sigaction, signal, nullptr, &current, sizeof(std::uint64_t)) == 0 &&
         current.handler == SIG_IGN;
}
constexpr bool kKernelDispositionKnown = true;
#else
[[maybe_unused]] bool ignoredByKernel(int /*signal*/) { return false; }
[[maybe_unused]] constexpr bool kKernelDispositionKnown = false;
#endif

// Adds to `set` every signal the C library keeps for itself, unless we were
// given it ignored. glibc's posix_spawn ignores those in the child unless
// they are to be set to their default, and its sigaddset() will not name
// them: their bits are set directly, in glibc's layout. Elsewhere no signal
// is kept back from sigaddset(), and there is nothing to add.
void addLibrarySignals(sigset_t& set) {
#if defined(__GLIBC__)
  constexpr int kBitsPerWord = static_cast<int>(sizeof(unsigned long) * CHAR_BIT);
  auto* words = reinterpret_cast<unsigned long*>(&set);
  for (int signal = 1; signal < NSIG; ++signal) {
    sigset_t probe;
    sigemptyset(&probe);
    if (sigaddset(&probe, signal) == 0 || (kKernelDispositionKnown && ignoredByKernel(signal))) {
      continue;
    }
    words[(signal - 1) / kBitsPerWord] |= 1UL << ((signal - 1) % kBitsPerWord);
  }
#else
  (void)set;
#endif
}

bool prepareSpawn(ChildSetup::Backend& backend, const ChildSetup& setup) {
  if (posix_spawnattr_init(&backend.attributes) != 0) {
    return false;
  }
  if (posix_spawn_file_actions_init(&backend.actions) != 0) {
    posix_spawnattr_destroy(&backend.attributes);
    return false;
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  // macOS: nothing but the descriptors named below reaches the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t none;
  sigemptyset(&none);
  sigset_t byDefault;
  sigemptyset(&byDefault);
  const SignalPlan& signals = setup.signals();
  for (std::size_t i = 0; i < signals.resetCount; ++i) {
    sigaddset(&byDefault, signals.resetInChild[i]);
  }
  addLibrarySignals(byDefault);
  const bool ok = posix_spawnattr_setflags(&backend.attributes, flags) == 0 &&
                  posix_spawnattr_setsigmask(&backend.attributes, &none) == 0 &&
                  posix_spawnattr_setsigdefault(&backend.attributes, &byDefault) == 0 &&
                  posix_spawn_file_actions_adddup2(&backend.actions, setup.nullDevice(), 0) == 0 &&
                  posix_spawn_file_actions_adddup2(&backend.actions, setup.nullDevice(), 1) == 0 &&
                  posix_spawn_file_actions_adddup2(&backend.actions, setup.nullDevice(), 2) == 0;
  if (!ok) {
    posix_spawn_file_actions_destroy(&backend.actions);
    posix_spawnattr_destroy(&backend.attributes);
  }
  return ok;
}

enum class Answer {
  Reported,  // posix_spawn returned the exec's error
  Silent,    // it returned 0 and let the child exit 127
  Refused,   // posix_spawn itself was refused
};

// How posix_spawn answers a start that must fail: "/" can never be
// executed. Asked once, before any other start is in flight: a child
// posix_spawn made here and reaped itself can be no run's.
Answer askSpawn(const ChildSetup::Backend& backend, const ChildSetup& setup) {
  char root[] = "/";
  char* argv[] = {root, nullptr};
  pid_t pid = -1;
  const int result =
      posix_spawn(&pid, root, &backend.actions, &backend.attributes, argv, setup.environment());
  if (result == 0) {
    // Started "successfully": the child exits 127 and is ours to reap.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Answer::Silent;
  }
  // A sandbox that refuses clone3 (older container profiles answer EPERM;
  // glibc falls back to clone only on ENOSYS) fails every posix_spawn,
  // though fork may well work: no exec of "/" gives these errors.
  return result == EPERM || result == ENOSYS ? Answer::Refused : Answer::Reported;
}

}  // namespace

ChildSetup::Backend* makeBackend(const ChildSetup& setup) noexcept {
  if (kForkStart || setup.signals().ignoreCount != 0) {
    // Built to start through a pipe, or with a signal the children must get
    // back as ignored: posix_spawn can set one to its default in the child,
    // never back to "ignore".
    return nullptr;
  }
  auto* backend = new (std::nothrow) ChildSetup::Backend;
  if (backend == nullptr) {
    return nullptr;  // every start then goes through a pipe
  }
  backend->ready = prepareSpawn(*backend, setup);
  if (backend->ready && askSpawn(*backend, setup) != Answer::Reported) {
    posix_spawn_file_actions_destroy(&backend->actions);
    posix_spawnattr_destroy(&backend->attributes);
    backend->ready = false;
  }
  return backend;
}

void destroyBackend(ChildSetup::Backend* backend) noexcept {
  if (backend != nullptr && backend->ready) {
    posix_spawn_file_actions_destroy(&backend->actions);
    posix_spawnattr_destroy(&backend->attributes);
  }
  delete backend;
}

Spawner::~Spawner() = default;

// Decided as the setup was made, by askSpawn.
void settleStartMode(const ChildSetup& /*setup*/) noexcept {}

bool Spawner::startNextAnotherWay(int error) noexcept {
  // The system's posix_spawn may need what a vfork does not: a descriptor
  // for a pipe of its own (musl's), a stack mapped for each start
  // (glibc's), calls a sandbox refuses. A failed exec fails the same way
  // again, and is reported as such.
  const bool resources =
      error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOSYS || error == EPERM;
  if (!VELMOR_HAVE_VFORK || !lastBySystemSpawn_ || !resources) {
    return false;
  }
  nextWithoutDescriptor_ = true;
  return true;
}

Spawner::Result Spawner::start(const char* path) noexcept {
  if (setup_.openError() != 0) {
    return {-1, setup_.openError()};
  }
  lastBySystemSpawn_ = false;
  if (nextWithoutDescriptor_) {
    nextWithoutDescriptor_ = false;
    return startWithoutDescriptor(setup_, path);
  }
  const ChildSetup::Backend* backend = setup_.backend();
  if (backend == nullptr || !backend->ready) {
    return startThroughPipe(setup_, path);  // which finds its own way when short
  }
  lastBySystemSpawn_ = true;
  char* argv[] = {const_cast<char*>(path), nullptr};
  pid_t pid = -1;
  const int error =
      posix_spawn(&pid, path, &backend->actions, &backend->attributes, argv, setup_.environment());
  if (error != 0) {
    // The system has reaped the child of a failed exec itself, if it made
    // one.
    return {-1, error, true};
  }
  return {pid, 0};
}

}  // namespace velmor
