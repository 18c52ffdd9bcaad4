#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>

#include "worker.h"

namespace velmor {

/// How the launcher changed the signal dispositions it was started with,
/// and so what every child must have restored before its program runs.
struct SignalPlan {
  /// Signals a child sets back to their default action before exec.
  int resetInChild[8] = {};
  std::size_t resetCount = 0;
  /// Signals a child sets back to "ignore" before exec: the launcher was
  /// started ignoring them but cannot ignore them itself.
  int ignoreInChild[1] = {};
  std::size_t ignoreCount = 0;
  /// Whether the launcher has handlers of its own. A vfork-style child
  /// shares them, and our memory, until it execs: signals are then blocked
  /// around each start (StartSection) so that no handler ever runs in a
  /// child.
  bool handlersInstalled = false;
};

/// Sets the dispositions the launcher runs with:
/// - SIGCHLD at its default: an inherited "ignore" would make the kernel
///   discard exit statuses (children get the "ignore" back);
/// - SIGXFSZ ignored, so that a write past a file-size limit fails and is
///   ignored like any other failed console write, instead of killing us
///   with services left unwatched;
/// - as process 1 only (a container's entry point, to which the kernel
///   applies no default action), SIGTERM, SIGINT, SIGHUP and SIGQUIT are
///   passed on to every other process of our pid namespace, and to every
///   program started after they came; they are accepted even when we were
///   started with them blocked. Any other inherited blocked signal stays
///   blocked, and nothing is blocked for an ordinary process.
SignalPlan prepareSignals() noexcept;

/// The last signal received by a process-1 launcher, 0 when none was.
int receivedSignal() noexcept;

/// As process 1, the passed-on signals while starting threads run beside
/// the main one. A start that has made its child must know of every signal
/// that came before (StartSection::started), and a handler tells only once
/// it runs, which a thread that has taken the signal may do late. While
/// the main thread starts alone, its handler can run only between its own
/// starts, and a start takes a signal still pending itself. With other
/// threads, the signals are blocked in all of them and taken only by a
/// watcher that looks every few milliseconds, or by a start that finds one
/// pending. Where the system cannot take a signal that way, or no watcher
/// can be made, the handlers take them in any thread.
class LaunchSignals {
 public:
  explicit LaunchSignals(const SignalPlan& plan) noexcept : plan_(plan) {}
  ~LaunchSignals() { threadsJoined(); }
  LaunchSignals(const LaunchSignals&) = delete;
  LaunchSignals& operator=(const LaunchSignals&) = delete;

  /// On the main thread, before it makes the launch's first other thread,
  /// which gets its signal mask.
  void beforeThreads() noexcept;
  /// On the main thread, once every starting thread but itself has ended.
  void threadsJoined() noexcept;

 private:
  const SignalPlan& plan_;
  std::optional<Worker> watcher_;
};

/// Brackets the making of one child on the calling thread. With handlers of
/// ours installed, every signal is blocked in the thread meanwhile, and no
/// signal is passed on while the section is open: a child made in it gets,
/// through started(), each signal passed on before, and each passed on
/// later reaches it with everything else. So every program receives a
/// passed-on signal exactly once, however its start and the signal fall
/// (a terminal's interrupt or quit that comes while its start is under way
/// may reach it twice, as its program begins).
/// Without handlers, it does nothing.
class StartSection {
 public:
  explicit StartSection(const SignalPlan& plan) noexcept;
  ~StartSection();
  StartSection(const StartSection&) = delete;
  StartSection& operator=(const StartSection&) = delete;

  /// `pid` runs its program now (its exec has succeeded): it receives every
  /// signal passed on before the section began.
  void started(pid_t pid) noexcept;

 private:
  bool active_ = false;
  sigset_t previous_;
};

}  // namespace velmor
