#pragma once

namespace velmor {

class Console;

/// The whole launcher run on `console`, with services from
/// "./manifest.json". Returns the exit status: 0, or 128 + N when a
/// process-1 launcher received signal N and passed it on.
int runLauncher(Console& console, char* const* environment);

}  // namespace velmor
