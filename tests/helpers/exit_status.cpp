// A service that exits with the number its name ends in ("exit7" exits 7),
// small enough to load where the multi-call test service cannot. A name
// that holds "signal" ends by that signal instead ("a-signal15"), with no
// core file.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int /*argc*/, char** argv) {
  const char* name = argv[0];
  const char* end = name + strlen(name);
  const char* digits = end;
  while (digits > name && digits[-1] >= '0' && digits[-1] <= '9') --digits;
  const int number = atoi(digits);
  if (strstr(name, "signal") != nullptr) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    signal(number, SIG_DFL);  // whatever the test's caller ignored
    kill(getpid(), number);
    return 0;
  }
  return number;
}
