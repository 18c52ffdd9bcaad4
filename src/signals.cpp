// The launcher's own signal handling: dispositions it cannot keep as it
// found them, and, as process 1, passing termination on.
//
// As process 1 a signal is passed on with kill(-1), which reaches every
// other process of our pid namespace and never one outside it, whatever our
// process group holds. A program started after a signal was passed on gets
// it from its starter once its exec has succeeded. Passing on and starting exclude each other
// through one atomic word (the gate): a start holds a section open from before its child exists
// until the child runs its program, and a signal that comes meanwhile is owed, then passed on by
// whoever closes the last section. So each program gets each passed-on signal once: from kill(-1)
// when it existed then, from its starter when it did not. A terminal's interrupt and quit reach our
// process group from the kernel; a start under way when one comes sends it again, which its
// program, only just begun, may receive twice.
//
// A start must know of every signal that came before its child existed, and a handler tells only
// once it runs: a thread may take a signal and be kept from running its handler for as long as
// the scheduler likes. While starting threads run beside the main one (LaunchSignals) the
// signals are therefore blocked in every thread and taken only with sigtimedwait, by a watcher or
// by a start that finds one pending, between two counts of `taking`: a start that sees none
// pending and nobody taking has every earlier signal recorded.
#include "signals.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iterator>

namespace velmor {
namespace {

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr std::size_t kForwardedCount = std::size(kForwarded);

std::atomic<int> lastReceived{0};

// The gate's word: sections open, a thread passing on, and per forwarded
// signal (by index in kForwarded) whether it is owed a kill(-1).
constexpr std::uint32_t kSections = 0xffff;
constexpr std::uint32_t kPassing = std::uint32_t{1} << 16;
constexpr unsigned kOwedShift = 20;
constexpr std::uint32_t kOwed = std::uint32_t{0xf} << kOwedShift;

std::atomic<std::uint32_t> gate{0};
// Signals passed on so far, by index: what a program started later gets.
std::atomic<unsigned> passedOn{0};
// A terminal's signals received so far, by index: the terminal signalled
// the group at some moment before, which a start under way may have
// missed, and no program started since has had.
std::atomic<unsigned> fromTerminal{0};
// NOLINTNEXTLINE(misc-redundant-expression): the types are one where uint32_t is unsigned
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<unsigned>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free,
              "the gate is used from signal handlers");

// The forwarded signals that have our handler (prepareSignals): one that was
// ignored at start stays ignored, and is never blocked, which would queue it.
sigset_t handled;

// The forwarded signals blocked before main by holdForwardedSignals that the
// caller had not blocked.
sigset_t heldAtStart;
bool held = false;

sigset_t forwardedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kForwarded) {
    sigaddset(&set, signal);
  }
  return set;
}

// As process 1 the kernel discards a signal whose action is the default
// unless it is blocked, so one sent while we start up would be lost before
// its handler exists. The signals passed on are blocked before anything
// else of ours runs (constructors of priority 101 come first); what remains
// is the time the system takes to load the program. prepareSignals lets
// them in once their handlers are installed.
__attribute__((constructor(101))) void holdForwardedSignals() {
  if (::getpid() != 1) {
    return;
  }
  const sigset_t forwarded = forwardedSet();
  sigset_t before;
  // Before main, with one thread: sigprocmask is what there is to call.
  if (::sigprocmask(SIG_BLOCK, &forwarded, &before) != 0) {  // NOLINT(concurrency-mt-unsafe)
    return;
  }
  sigemptyset(&heldAtStart);
  for (const int signal : kForwarded) {
    if (sigismember(&before, signal) == 0) {
      sigaddset(&heldAtStart, signal);
    }
  }
  held = true;
}

// Passes on what is owed, unless a start has its section open (the last to
// close one does it) or another thread is passing on (it takes what was
// owed meanwhile before it lets go). Never waits: safe in a handler.
void passOnOwed() noexcept {
  std::uint32_t state = gate.load();
  do {
    if ((state & kOwed) == 0 || (state & (kSections | kPassing)) != 0) {
      return;
    }
  } while (!gate.compare_exchange_weak(state, (state & ~kOwed) | kPassing));
  for (;;) {
    for (std::size_t i = 0; i < kForwardedCount; ++i) {
      if ((state & (std::uint32_t{1} << (kOwedShift + i))) != 0) {
        passedOn.fetch_or(1U << i);
        ::kill(-1, kForwarded[i]);
      }
    }
    state = gate.load();
    std::uint32_t next;
    do {
      next = (state & kOwed) != 0 ? state & ~kOwed : state & ~kPassing;
    } while (!gate.compare_exchange_weak(state, next));
    if ((state & kOwed) == 0) {
      return;
    }
  }
}

void onForwarded(int signal, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  lastReceived.store(signal);
  std::size_t index = 0;
  while (index < kForwardedCount && kForwarded[index] != signal) {
    ++index;
  }
  if (index < kForwardedCount) {
    // A terminal's interrupt or quit (Ctrl-C, Ctrl-\), generated by the
    // kernel, went to its foreground process group, services included,
    // already: it is only recorded, for the programs started from now on
    // and those under way. A hang-up goes to the controlling process alone,
    // and is passed on.
    if (info != nullptr && info->si_code > 0 && signal != SIGHUP) {
      fromTerminal.fetch_or(1U << index);
    } else {
      gate.fetch_or(std::uint32_t{1} << (kOwedShift + index));
      passOnOwed();
    }
  }
  errno = savedErrno;
}

#if VELMOR_HAVE_SIGTIMEDWAIT
// Threads taking pending signals with sigtimedwait right now.
std::atomic<unsigned> taking{0};

bool anyHandledPending() {
  sigset_t pending;
  if (::sigpending(&pending) != 0) {
    return false;
  }
  for (const int signal : kForwarded) {
    if (sigismember(&handled, signal) == 1 && sigismember(&pending, signal) == 1) {
      return true;
    }
  }
  return false;
}

// Takes every handled signal pending, as its handler would have, and counts
// itself in `taking` meanwhile. Never waits.
void takePending() noexcept {
  taking.fetch_add(1);
  const timespec none{};
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigtimedwait(&handled, &info, &none);
    if (signal > 0) {
      onForwarded(signal, &info, nullptr);
    } else if (errno != EINTR) {
      break;
    }
  }
  taking.fetch_sub(1);
}

// Once this returns, every handled signal that came before the call is
// recorded (lastReceived, passedOn, fromTerminal or owed): taken here if
// still pending, or by another thread that has finished taking it. Holds
// when, as in the launch, no thread can take one but through takePending.
void settleTaken() noexcept {
  for (;;) {
    if (anyHandledPending()) {
      takePending();
    } else if (taking.load() == 0) {
      return;
    } else {
      sched_yield();
    }
  }
}

// The watcher's wake-ups: often enough that a signal that no start finds
// (the launch held up by a console that does not read) is still passed on
// at once, for a person.
constexpr long kWatchIntervalNs = 4'000'000;

class Watch {
 public:
  Watch() noexcept {
    pthread_condattr_t attributes;
    usable_ = ::pthread_condattr_init(&attributes) == 0;
    usable_ = usable_ && ::pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
              ::pthread_cond_init(&wake_, &attributes) == 0;
    ::pthread_condattr_destroy(&attributes);
  }
  ~Watch() {
    if (usable_) {
      ::pthread_cond_destroy(&wake_);
    }
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  [[nodiscard]] bool usable() const { return usable_; }

  void run() noexcept {
    ::pthread_mutex_lock(&lock_);
    while (!stop_) {
      ::pthread_mutex_unlock(&lock_);
      if (anyHandledPending()) {
        takePending();
      }
      ::pthread_mutex_lock(&lock_);
      timespec until{};
      ::clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_nsec += kWatchIntervalNs;
      if (until.tv_nsec >= 1'000'000'000) {
        until.tv_nsec -= 1'000'000'000;
        ++until.tv_sec;
      }
      while (!stop_ && ::pthread_cond_timedwait(&wake_, &lock_, &until) == 0) {
      }
    }
    ::pthread_mutex_unlock(&lock_);
  }

  void stop() noexcept {
    ::pthread_mutex_lock(&lock_);
    stop_ = true;
    ::pthread_cond_signal(&wake_);
    ::pthread_mutex_unlock(&lock_);
  }

 private:
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake_{};
  bool usable_ = false;
  bool stop_ = false;
};

Watch* watch = nullptr;  // the launch's, while a watcher runs
#endif

bool isDefault(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_DFL;
}

bool isIgnored(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

}  // namespace

SignalPlan prepareSignals() noexcept {
  SignalPlan plan;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);

  if (isIgnored(SIGCHLD)) {
    plan.ignoreInChild[plan.ignoreCount++] = SIGCHLD;
  }
  action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &action, nullptr);

  if (isDefault(SIGXFSZ)) {
    action.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &action, nullptr) == 0) {
      plan.resetInChild[plan.resetCount++] = SIGXFSZ;
    }
  }

  sigemptyset(&handled);
  if (::getpid() == 1) {
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    action.sa_sigaction = onForwarded;
    sigset_t release;
    sigemptyset(&release);
    for (const int signal : kForwarded) {
      // One the launcher was started ignoring stays ignored, for it and for
      // the services.
      if (isDefault(signal) && ::sigaction(signal, &action, nullptr) == 0) {
        plan.resetInChild[plan.resetCount++] = signal;
        plan.handlersInstalled = true;
        sigaddset(&handled, signal);
        // Taken even when the caller had it blocked: passing it on is what
        // process 1 is for.
        sigaddset(&release, signal);
      } else if (held && sigismember(&heldAtStart, signal) == 1) {
        sigaddset(&release, signal);  // as the caller left it
      }
    }
    // A signal that came since start-up is handled here.
    ::pthread_sigmask(SIG_UNBLOCK, &release, nullptr);
  }
  return plan;
}

int receivedSignal() noexcept { return lastReceived.load(); }

void LaunchSignals::beforeThreads() noexcept {
#if VELMOR_HAVE_SIGTIMEDWAIT
  static Watch shared;
  if (!plan_.handlersInstalled || !shared.usable() || watch != nullptr) {
    return;
  }
  // Every other thread of the launch is made by this one, or by a thread it
  // made, and starts with this mask.
  sigset_t previous;
  if (::pthread_sigmask(SIG_BLOCK, &handled, &previous) != 0) {
    return;
  }
  watch = &shared;
  watcher_ = Worker::start([] { watch->run(); });
  if (!watcher_) {
    watch = nullptr;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
#else
  static_cast<void>(plan_);
#endif
}

void LaunchSignals::threadsJoined() noexcept {
#if VELMOR_HAVE_SIGTIMEDWAIT
  if (!watcher_) {
    return;
  }
  watch->stop();
  watcher_.reset();  // joins it
  watch = nullptr;
  // Only this thread starts now, and takes them by its handler; the reaper
  // keeps them blocked.
  ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
#endif
}

StartSection::StartSection(const SignalPlan& plan) noexcept : active_(plan.handlersInstalled) {
  if (!active_) {
    return;
  }
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  // No section opens while a signal is owed or being passed on: the last
  // open one closes soon, and the signal goes out then.
  std::uint32_t state = gate.load();
  for (;;) {
    if ((state & (kOwed | kPassing)) != 0) {
      sched_yield();
      state = gate.load();
    } else if (gate.compare_exchange_weak(state, state + 1)) {
      break;
    }
  }
}

void StartSection::started(pid_t pid) noexcept {
  if (!active_ || pid <= 0) {
    return;
  }
#if VELMOR_HAVE_SIGTIMEDWAIT
  settleTaken();
#endif
  // A terminal's signal that came while this start was under way may have
  // reached the child too (if it came while the child was being made, or
  // after): sending it again is the lesser harm, when the program has only
  // just begun, than a program that never gets it.
  const unsigned passed = passedOn.load() | fromTerminal.load();
  for (std::size_t i = 0; i < kForwardedCount; ++i) {
    if ((passed & (1U << i)) != 0) {
      ::kill(pid, kForwarded[i]);
    }
  }
}

StartSection::~StartSection() {
  if (!active_) {
    return;
  }
  gate.fetch_sub(1);
  passOnOwed();
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace velmor
