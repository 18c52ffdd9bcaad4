#include "signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace velmor {
namespace {

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

volatile std::sig_atomic_t lastReceived = 0;

// Passes a signal sent by another process on to the whole process group.
// Our own copy of it comes back here and stops; so does one the kernel
// generated (a terminal's interrupt), which the group has received already.
void forwardToGroup(int signal, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  lastReceived = signal;
  if (info != nullptr && info->si_code <= 0 && info->si_pid != ::getpid()) {
    ::kill(0, signal);
  }
  errno = savedErrno;
}

bool isDefault(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_DFL;
}

}  // namespace

SignalPlan prepareSignals() noexcept {
  SignalPlan plan;
  struct sigaction action {};
  sigemptyset(&action.sa_mask);

  action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &action, nullptr);

  if (isDefault(SIGXFSZ)) {
    action.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &action, nullptr) == 0) {
      plan.resetInChild[plan.resetCount++] = SIGXFSZ;
    }
  }

  if (::getpid() == 1) {
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    action.sa_sigaction = forwardToGroup;
    for (const int signal : kForwarded) {
      // One the launcher was started ignoring stays ignored, for it and for
      // the services.
      if (isDefault(signal) && ::sigaction(signal, &action, nullptr) == 0) {
        plan.resetInChild[plan.resetCount++] = signal;
        plan.handlersInstalled = true;
      }
    }
  }
  return plan;
}

int receivedSignal() noexcept { return lastReceived; }

}  // namespace velmor
