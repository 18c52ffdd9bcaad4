#include "console.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmor {

void Console::write(std::span<const std::string_view> pieces) {
  iovec vectors[kMaxPieces];
  std::size_t count = 0;
  for (const std::string_view piece : pieces.first(std::min(pieces.size(), kMaxPieces))) {
    if (!piece.empty()) {
      vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
  }
  iovec* next = vectors;
  iovec* const end = vectors + count;

  // The rest of a partial write goes out under the same lock, so another
  // thread's line can never land in the middle of this one.
  std::lock_guard lock(mutex_);
  while (next != end) {
    const ssize_t written = ::writev(fd_, next, static_cast<int>(end - next));
    if (written > 0) {
      auto left = static_cast<std::size_t>(written);
      while (next != end && left >= next->iov_len) {
        left -= next->iov_len;
        ++next;
      }
      if (next != end) {
        next->iov_base = static_cast<char*>(next->iov_base) + left;
        next->iov_len -= left;
      }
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
    return;  // EFBIG, EIO, EBADF...: the console is advisory
  }
}

Console& standardOutput() {
  static Console console(STDOUT_FILENO);
  return console;
}

}  // namespace velmor
