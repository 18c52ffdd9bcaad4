#include "signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>

#include "platform.h"

namespace velmor {
namespace {

constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr std::size_t kPassedOnCount = std::size(kPassedOn);

std::atomic<int> lastReceived{0};

// The passed-on signals blocked before main by holdPassedOnSignals that the
// caller had not blocked.
sigset_t heldAtStart;
bool held = false;

sigset_t passedOnSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kPassedOn) {
    sigaddset(&set, signal);
  }
  return set;
}

// As process 1 the kernel discards a signal whose action is the default
// unless it is blocked, so one sent while we start up would be lost. The
// signals passed on are blocked before anything else of ours runs
// (constructors of priority 101 come first), and stay so in every thread;
// what remains is the time the system takes to load the program.
__attribute__((constructor(101))) void holdPassedOnSignals() {
  if (::getpid() != 1) {
    return;
  }
  const sigset_t passedOn = passedOnSet();
  sigset_t before;
  // Before main, with one thread: sigprocmask is what there is to call.
  if (::sigprocmask(SIG_BLOCK, &passedOn, &before) != 0) {  // NOLINT(concurrency-mt-unsafe)
    return;
  }
  sigemptyset(&heldAtStart);
  for (const int signal : kPassedOn) {
    if (sigismember(&before, signal) == 0) {
      sigaddset(&heldAtStart, signal);
    }
  }
  held = true;
}

// Never runs: SIGCHLD is blocked in every thread and taken by the owner. (A
// child between its start and its exec would run nothing either.)
void onChild(int /*signal*/) {}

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

std::size_t indexOf(int signal) {
  std::size_t index = 0;
  while (index < kPassedOnCount && kPassedOn[index] != signal) {
    ++index;
  }
  return index;
}

void sendEach(pid_t target, unsigned signals) {
  for (std::size_t i = 0; i < kPassedOnCount; ++i) {
    if ((signals & (1U << i)) != 0) {
      ::kill(target, kPassedOn[i]);
    }
  }
}

}  // namespace

SignalPlan prepareSignals() noexcept {
  SignalPlan plan;
  sigemptyset(&plan.owned);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);

  if (isIgnored(SIGCHLD)) {
    plan.ignoreInChild[plan.ignoreCount++] = SIGCHLD;
  }
  plan.ignoreCount += platform::librarySignalsIgnored(
      plan.ignoreInChild + plan.ignoreCount, std::size(plan.ignoreInChild) - plan.ignoreCount);
  // A child's exec sets it back to its default; until then it stays
  // blocked there, and would run nothing if it came.
  action.sa_handler = onChild;
  ::sigaction(SIGCHLD, &action, nullptr);
  sigaddset(&plan.owned, SIGCHLD);

  if (isDefault(SIGXFSZ)) {
    action.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &action, nullptr) == 0) {
      plan.resetInChild[plan.resetCount++] = SIGXFSZ;
    }
  }

  const bool processOne = ::getpid() == 1;
  for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    if (!isDefault(signal)) {
      continue;  // ignored by whoever started us: children keep it ignored
    }
    plan.stopsAtDefault[plan.stopCount++] = signal;
    action.sa_handler = SIG_IGN;
    if (processOne && ::sigaction(signal, &action, nullptr) == 0) {
      plan.resetInChild[plan.resetCount++] = signal;
    }
  }

  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigset_t release;
  sigemptyset(&release);
  if (processOne) {
    for (const int signal : kPassedOn) {
      if (isDefault(signal)) {
        // Taken even when the caller had it blocked: passing it on is what
        // process 1 is for.
        sigaddset(&plan.owned, signal);
        sigaddset(&block, signal);
        plan.passesOn = true;
      } else if (held && sigismember(&heldAtStart, signal) == 1) {
        // Started ignoring it: it stays ignored, and is never blocked,
        // which would queue it.
        sigaddset(&release, signal);
      }
    }
  }
  ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &release, nullptr);
  return plan;
}

int receivedSignal() noexcept { return lastReceived.load(); }

Signals::Signals(const SignalPlan& plan) noexcept : plan_(plan), owner_(::pthread_self()) {}

void Signals::openWatch() noexcept {
  if (plan_.passesOn && watch_ < 0) {
    watch_ = platform::openSignalWatch(plan_.owned);
  }
}

Signals::~Signals() {
  if (watch_ >= 0) {
    ::close(watch_);
  }
}

void Signals::handOver(pthread_t thread) noexcept {
  std::lock_guard lock(mutex_);
  owner_ = thread;
}

bool Signals::isOwner() const noexcept { return ::pthread_equal(owner_, ::pthread_self()) != 0; }

void Signals::wake() noexcept {
  pthread_t owner;
  {
    std::lock_guard lock(mutex_);
    owner = owner_;
  }
  ::pthread_kill(owner, SIGCHLD);
}

void Signals::await(int writable) noexcept {
  int taken = 0;
  bool fromKernel = false;
  if (watch_ >= 0 && !platform::awaitSignalPending(watch_, writable)) {
    // Never one that fails at once again and again: from now on, as where
    // there is no watch. Only the owner changes it, under the lock.
    std::lock_guard lock(mutex_);
    ::close(watch_);
    watch_ = -1;
  }
  if (watch_ < 0) {
    if (writable >= 0) {
      // Nothing waits for a signal and a descriptor at once here: the
      // descriptor is looked at for a while, and then what is pending.
      platform::awaitWritable(writable, kLookEveryMs);
      taken = platform::takeSignal(plan_.owned, platform::Take::Pending, fromKernel);
    } else {
      taken = platform::takeSignal(plan_.owned, platform::Take::Wait, fromKernel);
    }
  }
  std::lock_guard lock(mutex_);
  if (taken > 0 && taken != SIGCHLD) {
    record(taken, fromKernel);
  }
  if (watch_ >= 0) {
    // Every one pending, SIGCHLD included: the watch stays readable until
    // they are taken. Of the five watched, each is pending once at most, so
    // one batch takes them all.
    platform::TakenSignal batch[kPassedOnCount + 1];
    const std::size_t count = platform::takeWatched(watch_, batch, std::size(batch));
    for (std::size_t i = 0; i < count; ++i) {
      if (batch[i].signal != SIGCHLD) {
        record(batch[i].signal, batch[i].generatedByKernel);
      }
    }
  } else if (plan_.passesOn) {
    // A look that ends after a start's child exists has then recorded every
    // signal that came before it: the one it took, and all still pending.
    takePending();
  }
  ++looks_;
  changed_.notify_all();
}

void Signals::leaveThread() noexcept {
  if (!plan_.passesOn) {
    return;
  }
  std::lock_guard lock(mutex_);
  takePending();
}

void Signals::record(int signal, bool fromTerminal) noexcept {
  lastReceived.store(signal);
  const std::size_t index = indexOf(signal);
  if (index == kPassedOnCount) {
    return;
  }
  // A hang-up goes to the controlling process alone, and is passed on.
  if (fromTerminal && signal != SIGHUP) {
    fromTerminal_ |= 1U << index;
  } else {
    owed_ |= 1U << index;
    passOnOwed();
  }
  changed_.notify_all();
}

void Signals::passOnOwed() noexcept {
  if (open_ != 0 || owed_ == 0) {
    return;
  }
  sendEach(-1, owed_);
  passedOn_ |= owed_;
  owed_ = 0;
  changed_.notify_all();
}

void Signals::takePending() noexcept {
  // SIGCHLD stays for the owner's wait.
  sigset_t set = plan_.owned;
  sigdelset(&set, SIGCHLD);
  bool fromKernel = false;
  // The owner takes while no other thread does: they take under the lock
  // it holds, and its own wait is not running.
  const platform::Take how =
      isOwner() ? platform::Take::Pending : platform::Take::PendingBesideAnother;
  while (const int signal = platform::takeSignal(set, how, fromKernel)) {
    if (signal == SIGCHLD) {
      ::pthread_kill(owner_, SIGCHLD);  // one the owner may be owed
      break;
    }
    record(signal, fromKernel);
  }
}

void Signals::openSection() noexcept {
  if (!plan_.passesOn) {
    return;
  }
  std::unique_lock lock(mutex_);
  // The last open section sends what is owed as it closes.
  changed_.wait(lock, [&] { return owed_ == 0; });
  ++open_;
}

void Signals::closeSection(pid_t running) noexcept {
  if (!plan_.passesOn) {
    return;
  }
  std::unique_lock lock(mutex_);
  // Without a watch, a signal that came before the child existed may have
  // been taken by the owner and not yet recorded, which nothing can see: a
  // whole look of the owner's, begun after now, records it.
  if (watch_ < 0 && !isOwner()) {
    const std::uint64_t looks = looks_;
    ::pthread_kill(owner_, SIGCHLD);
    changed_.wait(lock, [&] { return looks_ != looks; });
  }
  // What is pending, and one sent to this thread alone (tgkill), which only
  // this thread can take.
  takePending();
  if (running > 0) {
    // Its starter has not finished with it, so it has not been reaped: the
    // pid is still this child's.
    sendEach(running, passedOn_ | fromTerminal_);
  }
  --open_;
  passOnOwed();
}

}  // namespace velmor
