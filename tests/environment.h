#pragma once

#include <unistd.h>

// POSIX defines environ but leaves declaring it to the program; macOS's
// headers do not declare it.
#if !VELMOR_HAVE_ENVIRON_DECLARED
extern "C" char** environ;
#endif
