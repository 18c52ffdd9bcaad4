#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "console.h"

namespace velmor {

/// Hands announced service names to spawning threads in list order. A name
/// is taken only once its announcement has been written, so every
/// "Starting service" line precedes the attempt to start that program.
class LaunchQueue {
 public:
  explicit LaunchQueue(std::vector<std::string>& names) : names_(names) {}

  /// The first `count` names have been announced.
  void announced(std::size_t count);

  /// The next name to start, waiting for its announcement; nullptr once all
  /// names have been taken. Safe to call from any number of threads.
  std::string* take();

 private:
  std::vector<std::string>& names_;
  std::atomic<std::size_t> announced_{0};
  std::atomic<std::size_t> next_{0};
};

/// The whole launcher run on `console`, with services from
/// "./manifest.json". Returns the exit status, always 0.
int runLauncher(Console& console, char* const* environment);

}  // namespace velmor
