#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "starting_pool.h"

namespace velmor {

class ChildSetup;
class Console;
struct Supervision;

/// The main thread's part of a launch, from the first announcement to the
/// last start.
///
/// The main thread announces every name in list order and writes every
/// line of the console (see Reports), and so never waits for a program's
/// exec: the starting threads start the programs. It starts programs
/// itself only where it is alone (no reaper thread could be made, so no
/// starting thread runs either) and, once the starting threads have ended,
/// those they handed back: only live services then make a start fail, as
/// they would for a launcher of one thread.
class LaunchSequence {
 public:
  LaunchSequence(Console& console, const std::vector<std::string>& names, const ChildSetup& setup,
                 Supervision& supervision) noexcept;

  /// Announces and starts every name, and closes the launch: every
  /// starting thread has ended, and so has every start, before the
  /// supervisor is told that the launch is over.
  void run() noexcept;

 private:
  /// Writes up to `most` more announcements in one write, no more than
  /// PIPE_BUF bytes so that each reaches a pipe shared with other writers
  /// whole, and hands the names to the queue.
  void announce(std::size_t most) noexcept;
  /// Writes every queued failure line.
  void writeLines() noexcept;
  /// Adds a starting thread for each name waiting for one.
  void addStarters() noexcept;
  /// Writes lines until every starting thread has ended.
  void awaitStarters() noexcept;
  /// Starts, on this thread, what was handed back and what is left.
  void startTheRest() noexcept;

  Console& console_;
  const std::vector<std::string>& names_;
  const ChildSetup& setup_;
  Supervision& supervision_;
  LaunchQueue queue_;
  StartingPool pool_;
  std::size_t announced_ = 0;
};

}  // namespace velmor
