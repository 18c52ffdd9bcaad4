#include "console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace velmor {

void Console::write(std::string_view message) {
  std::lock_guard lock(mutex_);
  writeLocked(message);
}

void Console::writeLine(std::string& scratch, std::string_view prefix, std::string_view name) {
  writeLine(scratch, prefix, name, {}, {});
}

void Console::writeLine(std::string& scratch, std::string_view prefix, std::string_view name,
                        std::string_view separator, std::string_view detail) {
  const std::string_view parts[] = {prefix, name, separator, detail, "\n"};
  try {
    scratch.clear();
    for (std::string_view part : parts) {
      scratch.append(part);
    }
  } catch (const std::bad_alloc&) {
    // No memory for the whole line: the pieces still go out back to back
    // under one lock, so the line stays whole on the console.
    std::lock_guard lock(mutex_);
    for (std::string_view part : parts) {
      writeLocked(part);
    }
    return;
  }
  write(scratch);
}

void Console::writeLocked(std::string_view message) {
  // The rest of a partial write goes out under the same lock, so another
  // thread's line can never land in the middle of this one.
  while (!message.empty()) {
    const ssize_t written = ::write(fd_, message.data(), message.size());
    if (written > 0) {
      message.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written == 0) {
      return;  // a device that takes nothing would otherwise spin here
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor shared with our parent: wait until the
      // reader makes room rather than dropping the line.
      pollfd ready{fd_, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
        return;
      }
      continue;
    }
    return;
  }
}

Console& standardOutput() {
  static Console console(STDOUT_FILENO);
  return console;
}

}  // namespace velmor
