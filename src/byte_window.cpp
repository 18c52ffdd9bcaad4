/*
 * Slides the unread bytes to the front of one fixed buffer and appends reads behind them. The
 * constructor leaves the window empty, so the first bytes arrive through refill. Once final_ is
 * set, refills change nothing.
 */
#include "byte_window.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace velmor::reader {

ByteWindow::ByteWindow(Input input) noexcept
    : input_(input), buffer_(new (std::nothrow) Byte[kBufferSize]), final_(false) {
  begin_ = buffer_.get();
  end_ = begin_;
}

const Byte* ByteWindow::refill(const Byte* p, std::size_t need) {
  if (final_) return p;
  const Byte* keep = p;
  if (mark_ != nullptr) {
    if (static_cast<std::size_t>(p - mark_) <= markLimit_) {
      keep = mark_;
    } else {
      mark_ = nullptr;
    }
  }
  Byte* const buffer = buffer_.get();
  const auto kept = static_cast<std::size_t>(end_ - keep);
  std::memmove(buffer, keep, kept);
  // Needs the old begin_, so it precedes the reset below: with base_ 100 and keep 10 bytes in, the
  // buffer's front becomes offset 110.
  base_ += static_cast<std::size_t>(keep - begin_);
  const Byte* moved = buffer + (p - keep);
  if (mark_ != nullptr) mark_ = buffer;
  begin_ = buffer;
  Byte* end = buffer + kept;
  while (static_cast<std::size_t>(end - moved) < need) {
    const std::size_t room = kBufferSize - static_cast<std::size_t>(end - buffer);
    const ssize_t got = input_.read(input_.context, reinterpret_cast<char*>(end), room);
    if (got > 0 && static_cast<std::size_t>(got) <= room) {
      end += got;
    } else if (got == 0) {
      final_ = true;
      break;
    } else if (got > 0 || errno != EINTR) {
      // A count above room also lands here, as adding it would put end past the buffer; EINTR
      // alone loops to read again.
      final_ = true;
      readFailed_ = true;
      break;
    }
  }
  end_ = end;
  return moved;
}

}  // namespace velmor::reader
