#include <unistd.h>

#include "console.h"
#include "launcher.h"

int main() { return velmor::runLauncher(velmor::standardOutput(), environ); }
