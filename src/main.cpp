#include <unistd.h>

#include "console.h"
#include "launcher.h"

#if !VELMOR_HAVE_ENVIRON_DECLARED
// POSIX defines it but leaves declaring it to the program (macOS does not).
extern "C" char** environ;
#endif

int main() { return velmor::runLauncher(velmor::standardOutput(), environ); }
