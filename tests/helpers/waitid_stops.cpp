// Loaded with LD_PRELOAD into a dynamically linked launcher: waitid() then
// answers a wait for ended children with a stopped one, as macOS 26 was
// reported to (si_code CLD_STOPPED though WSTOPPED was not asked for).
// VELMOR_STOPS_SHOWN says how often:
//   once    each stop once, as it happens;
//   always  on every call, for as long as the child stays stopped.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

namespace {

using Waitid = int (*)(idtype_t, id_t, siginfo_t*, int);

Waitid realWaitid() {
  static const auto real = reinterpret_cast<Waitid>(dlsym(RTLD_NEXT, "waitid"));
  return real;
}

}  // namespace

extern "C" int waitid(idtype_t which, id_t id, siginfo_t* info, int options) {
  const char* shown = getenv("VELMOR_STOPS_SHOWN");
  if (shown != nullptr && (options & WEXITED) != 0 && (options & WSTOPPED) == 0) {
    // A stop is consumed by a wait that does not leave it (no WNOWAIT), so
    // "once" shows each stop to one call.
    const bool always = strcmp(shown, "always") == 0;
    siginfo_t stopped{};
    const int flags = WSTOPPED | WNOHANG | (always ? WNOWAIT : 0);
    if (realWaitid()(which, id, &stopped, flags) == 0 && stopped.si_pid != 0 &&
        stopped.si_code == CLD_STOPPED) {
      *info = stopped;
      return 0;
    }
  }
  return realWaitid()(which, id, info, options);
}
