// Loaded with LD_PRELOAD into a dynamically linked launcher, it makes the
// system behave as another one does, or holds a moment open:
//
// VELMOR_STOPS_SHOWN: waitid() answers a wait for ended children with a
// stopped one, as macOS 26 was reported to (si_code CLD_STOPPED though
// WSTOPPED was not asked for):
//   once    each stop once, as it happens;
//   always  on every call, for as long as the child stays stopped.
//
// VELMOR_HOLD_TAKEN_SIGNAL_MS: sigwaitinfo() or sigwait() that has taken
// SIGTERM, SIGINT, SIGHUP or SIGQUIT returns only after that many
// milliseconds, as a thread that the system does not run for a while would.
//
// VELMOR_REFUSE_FIRST_NOTHROW_NEW_FROM: the first operator new(size,
// nothrow) of at least that many bytes returns null, as where the memory
// for it cannot be had.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace {

template <typename Call>
Call real(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

using Waitid = int (*)(idtype_t, id_t, siginfo_t*, int);
using Sigwaitinfo = int (*)(const sigset_t*, siginfo_t*);

Waitid realWaitid() {
  static const auto call = real<Waitid>("waitid");
  return call;
}

using Sigwait = int (*)(const sigset_t*, int*);

Sigwait realSigwait() {
  static const auto call = real<Sigwait>("sigwait");
  return call;
}

Sigwaitinfo realSigwaitinfo() {
  static const auto call = real<Sigwaitinfo>("sigwaitinfo");
  return call;
}

}  // namespace

extern "C" int waitid(idtype_t which, id_t id, siginfo_t* info, int options) {
  const char* shown = getenv("VELMOR_STOPS_SHOWN");
  if (shown != nullptr && (options & WEXITED) != 0 && (options & WSTOPPED) == 0) {
    // A stop is consumed by a wait that does not leave it (no WNOWAIT), so
    // "once" shows each stop to one call.
    const bool always = strcmp(shown, "always") == 0;
    siginfo_t stopped{};
    const int flags = WSTOPPED | WNOHANG | (always ? WNOWAIT : 0);
    if (realWaitid()(which, id, &stopped, flags) == 0 && stopped.si_pid != 0 &&
        stopped.si_code == CLD_STOPPED) {
      *info = stopped;
      return 0;
    }
  }
  return realWaitid()(which, id, info, options);
}

namespace {

// Holds the caller once it has taken one of the signals a launcher passes
// on, as VELMOR_HOLD_TAKEN_SIGNAL_MS asks.
void holdAfterTaking(int taken) {
  const char* hold = getenv("VELMOR_HOLD_TAKEN_SIGNAL_MS");
  if (hold == nullptr ||
      (taken != SIGTERM && taken != SIGINT && taken != SIGHUP && taken != SIGQUIT)) {
    return;
  }
  const long ms = strtol(hold, nullptr, 10);
  timespec left{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0) {
  }
}

}  // namespace

extern "C" int sigwaitinfo(const sigset_t* set, siginfo_t* info) {
  const int taken = realSigwaitinfo()(set, info);
  holdAfterTaking(taken);
  return taken;
}

extern "C" int sigwait(const sigset_t* set, int* signal) {
  const int failed = realSigwait()(set, signal);
  if (failed == 0) holdAfterTaking(*signal);
  return failed;
}

namespace {

using NothrowNew = void* (*)(std::size_t, const std::nothrow_t&) noexcept;

std::atomic<bool> refusedOne{false};

}  // namespace

void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  static const auto next =
      real<NothrowNew>(sizeof(std::size_t) == 8 ? "_ZnwmRKSt9nothrow_t" : "_ZnwjRKSt9nothrow_t");
  if (const char* from = getenv("VELMOR_REFUSE_FIRST_NOTHROW_NEW_FROM")) {
    if (size >= static_cast<std::size_t>(strtoul(from, nullptr, 10)) &&
        !refusedOne.exchange(true)) {
      return nullptr;
    }
  }
  return next != nullptr ? next(size, tag) : malloc(size);
}
