#pragma once

#include <atomic>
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
/// line of the console (see Reports), and never waits long for a program's
/// exec: the starting threads start the programs. It starts the first
/// itself, before any thread exists, where it can leave that start in
/// flight should its exec be slow, and then hands the rest of the launch,
/// lines and all, to a thread of its own while it waits, taking the run
/// back once that exec is over. It starts
/// programs itself otherwise only where it is alone (no reaper thread could
/// be made, so no starting thread runs either) and, once the starting
/// threads have ended, those they handed back (the thread that went on in
/// its place leaves both to it): only live services then make a start
/// fail, as they would for a launcher of one thread.
class LaunchSequence {
 public:
  LaunchSequence(Console& console, const std::vector<std::string>& names, const ChildSetup& setup,
                 Supervision& supervision) noexcept;

  /// Announces and starts every name, and closes the launch: every
  /// starting thread has ended before the supervisor is told that the
  /// launch is over, and so has every start. Returns then, the reaper's
  /// role left for this thread to take.
  void run() noexcept;

 private:
  /// Who makes the starts of names the starting threads handed back, and
  /// those made one by one where no reaper thread runs: the thread of the
  /// launch, or the main thread once the first start's slow exec is over.
  enum class LastStarts { Here, LeftToTheMainThread };
  /// All but the first start, on this thread or, where that start's exec
  /// is slow, on one of its own; the launch is closed once the last starts
  /// are made.
  void launch(LastStarts lastStarts = LastStarts::Here) noexcept;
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
  /// The last starts, and the launch closed: for the main thread alone.
  void endLaunch() noexcept;

  Console& console_;
  const std::vector<std::string>& names_;
  const ChildSetup& setup_;
  Supervision& supervision_;
  LaunchQueue queue_;
  StartingPool pool_;
  std::size_t announced_ = 0;
  // The first start, left in flight, is over: its thread takes the run
  // back from the one that went on with it.
  std::atomic<bool> firstSettled_{false};
};

}  // namespace velmor
