#pragma once

#include <limits.h>
#include <unistd.h>

#include <string>

namespace velmor::test {

/// The host program that runs this test when it runs under user-mode
/// emulation (qemu-user started by binfmt_misc, say), or "" when it runs
/// natively. A few tests check what only a real kernel does and skip there.
inline const std::string& emulator() {
  static const std::string found = [] {
    // qemu answers /proc/self/exe with the guest program's path, while
    // /proc/thread-self/exe is the kernel's answer: the emulator itself.
    const auto target = [](const char* link) {
      char path[PATH_MAX];
      const ssize_t length = ::readlink(link, path, sizeof path);
      return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
    };
    const std::string guest = target("/proc/self/exe");
    const std::string host = target("/proc/thread-self/exe");
    return guest.empty() || host.empty() || guest == host ? std::string() : host;
  }();
  return found;
}

inline bool underEmulation() { return !emulator().empty(); }

}  // namespace velmor::test
