// How many processors to start on, and the allocator's per-thread reserve,
// through what this system offers (see cmake/PlatformChecks.cmake).
#include <unistd.h>

#if VELMOR_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif
#if VELMOR_HAVE_MALLOPT_ARENA_MAX
#include <malloc.h>
#endif

#include "platform.h"

namespace velmor::platform {

std::size_t usableCores() noexcept {
#if VELMOR_HAVE_SCHED_GETAFFINITY
  // Those this process may run on, which a container or taskset narrows.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    const int count = CPU_COUNT(&cpus);
    if (count > 0) return static_cast<std::size_t>(count);
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

void limitAllocatorArenas() noexcept {
#if VELMOR_HAVE_MALLOPT_ARENA_MAX
  // glibc gives each new thread an arena of its own that reserves 64 MiB of
  // address space; the launcher's threads hardly allocate at all.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace velmor::platform
