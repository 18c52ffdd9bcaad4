#pragma once

#include <cstddef>

namespace velmor {

/// How the launcher changed the signal dispositions it was started with,
/// and so what every child must have restored before its program runs.
struct SignalPlan {
  /// Signals a child sets back to their default action before exec.
  int resetInChild[8] = {};
  std::size_t resetCount = 0;
  /// Whether the launcher has handlers of its own. A vfork-style child
  /// shares them, and our memory, until it execs: signals are then blocked
  /// around each start so that no handler ever runs in a child.
  bool handlersInstalled = false;
};

/// Sets the dispositions the launcher runs with:
/// - SIGCHLD at its default: an inherited "ignore" would make the kernel
///   discard exit statuses;
/// - SIGXFSZ ignored, so that a write past a file-size limit fails and is
///   ignored like any other failed console write, instead of killing us
///   with services left unwatched;
/// - as process 1 only (a container's entry point, to which the kernel
///   applies no default action), SIGTERM, SIGINT, SIGHUP and SIGQUIT are
///   passed on to our process group, where the services are.
SignalPlan prepareSignals() noexcept;

/// The last signal received by a process-1 launcher, 0 when none was.
int receivedSignal() noexcept;

}  // namespace velmor
