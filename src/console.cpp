#include "console.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmor {

void Console::write(std::span<const std::string_view> pieces) {
  // Room for the kept rest and every piece.
  iovec vectors[kMaxPieces + 1];
  std::size_t count = 0;

  // The rest of a partial write goes out under the same lock, so another
  // thread's line can never land in the middle of this one.
  std::lock_guard lock(mutex_);
  if (restSize_ != 0) {
    vectors[count++] = {rest_, restSize_};
  }
  for (const std::string_view piece : pieces.first(std::min(pieces.size(), kMaxPieces))) {
    if (!piece.empty()) {
      vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
    }
  }
  // What keepRest reads: the message as it was before writev moved on.
  iovec whole[kMaxPieces + 1];
  std::copy(vectors, vectors + count, whole);

  iovec* next = vectors;
  iovec* const end = vectors + count;
  std::size_t written = 0;
  while (next != end) {
    const ssize_t took = ::writev(fd_, next, static_cast<int>(end - next));
    if (took > 0) {
      written += static_cast<std::size_t>(took);
      auto left = static_cast<std::size_t>(took);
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
    if (took < 0 && errno == EINTR) {
      continue;
    }
    if (took < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor shared with our parent: wait until the
      // reader makes room rather than dropping the line.
      pollfd ready{fd_, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
        break;
      }
      continue;
    }
    // EFBIG, EIO, ENOSPC, EBADF..., or a device that takes nothing (which
    // would otherwise spin here): the console is advisory.
    break;
  }
  keepRest(whole, count, written);
}

void Console::keepRest(const iovec* vectors, std::size_t count, std::size_t written) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    total += vectors[i].iov_len;
  }
  if (written == total) {
    restSize_ = 0;
    return;
  }
  if (written == 0) {
    return;  // nothing of it went out: a kept rest stays, the message is lost
  }
  // The byte before the cut ends a line: nothing is left half-written.
  std::size_t at = 0;
  std::size_t piece = 0;
  while (at + vectors[piece].iov_len < written) {
    at += vectors[piece++].iov_len;
  }
  std::size_t offset = written - at;  // into vectors[piece], 1 to its length
  if (static_cast<const char*>(vectors[piece].iov_base)[offset - 1] == '\n') {
    restSize_ = 0;
    return;
  }
  // Copied first into a scratch of the same size: the rest may begin inside
  // the kept rest itself.
  char scratch[sizeof rest_];
  std::size_t size = 0;
  bool ended = false;
  for (; piece < count && !ended; ++piece, offset = 0) {
    const char* from = static_cast<const char*>(vectors[piece].iov_base) + offset;
    std::size_t length = vectors[piece].iov_len - offset;
    if (const void* newline = std::memchr(from, '\n', length)) {
      length = static_cast<std::size_t>(static_cast<const char*>(newline) - from) + 1;
      ended = true;
    }
    if (size + length > sizeof scratch) {
      scratch[0] = '\n';  // too long to keep: the cut line ends where it was cut
      size = 1;
      break;
    }
    std::memcpy(scratch + size, from, length);
    size += length;
  }
  std::memcpy(rest_, scratch, size);
  restSize_ = size;
}

Console& standardOutput() {
  static Console console(STDOUT_FILENO);
  return console;
}

}  // namespace velmor
