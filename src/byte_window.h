#pragma once

// The bytes a manifest decode works on, seen through a window: either the
// whole document in memory, or a fixed buffer filled from a read(2)-like
// input as the reader asks for more. The window knows nothing of JSON.
//
// Contract:
// - The reader holds its own cursor, a pointer into [.., end()). have() and
//   refill() take that cursor and, when fewer bytes lie ahead of it than
//   asked for, move the unread bytes to the front of the buffer and read on:
//   they return (or update) where the cursor's byte now is. Every other
//   pointer the reader holds into the window is stale after that, except
//   the mark.
// - The mark: one earlier position (the start of a member name the reader
//   means to look at once it has ended) that a refill keeps in the window
//   along with the cursor's bytes, as long as it lies no more than its limit
//   before the cursor; past that, mark() is null from then on.
// - offsetOf() turns a pointer into the document offset of its byte,
//   whatever has been refilled since the start.
// - A read error ends the input where it stands and is remembered in
//   readFailed(); the reader sees it as the end of the document.
// - A window over memory never refills and never moves its bytes (whole()),
//   so a reader may go back to an earlier position there and only there.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace velmor::reader {

using Byte = unsigned char;

/// Where a window gets more bytes, on read(2)'s terms. A plain function, not
/// ManifestSource: the launcher reads its descriptor without a virtual call,
/// whose sanitizer check needs a spare descriptor of its own.
struct Input {
  ssize_t (*read)(void* context, char* buffer, std::size_t size) noexcept;
  void* context;
};

class ByteWindow {
 public:
  /// Only a few bytes ever carry over from one fill to the next (an escape, a
  /// sequence, a short member name), so nothing a reader skips is held
  /// longer than one fill.
  static constexpr std::size_t kBufferSize = std::size_t{64} << 10;

  /// The whole document, in memory the caller keeps for the window's life.
  explicit ByteWindow(std::string_view document) noexcept
      : begin_(reinterpret_cast<const Byte*>(document.data())), end_(begin_ + document.size()) {}

  /// A document read from `input` into a buffer of kBufferSize bytes; check
  /// ready(), which is false when the buffer could not be allocated.
  explicit ByteWindow(Input input) noexcept
      : begin_(nullptr),
        end_(nullptr),
        input_(input),
        buffer_(new (std::nothrow) Byte[kBufferSize]),
        final_(false) {
    begin_ = buffer_.get();
    end_ = begin_;
  }

  [[nodiscard]] bool ready() const { return input_.read == nullptr || buffer_ != nullptr; }

  /// Where a reader's cursor starts, before anything is refilled: the
  /// document's first byte, or where it will be once read.
  [[nodiscard]] const Byte* first() const { return begin_; }
  /// One past the last byte at hand.
  [[nodiscard]] const Byte* end() const { return end_; }
  /// Whether end() is the end of the input: no refill can add bytes.
  [[nodiscard]] bool complete() const { return final_; }
  /// Whether the whole document is at hand and never moves.
  [[nodiscard]] bool whole() const { return input_.read == nullptr; }

  /// Whether `need` bytes start at p, reading more (and moving p) if need be.
  bool have(const Byte*& p, std::size_t need = 1) {
    if (static_cast<std::size_t>(end_ - p) >= need) return true;
    p = refill(p, need);
    return static_cast<std::size_t>(end_ - p) >= need;
  }

  /// Called only when fewer than `need` bytes lie in [p, end()): keeps those
  /// (and the mark's) and reads until `need` bytes are there or the input
  /// ends; returns where p's byte is now. Takes p by value so that callers'
  /// cursors can stay in registers. Defined here, in the reader's own unit:
  /// where the compiler can see all a refill touches, it keeps the reader's
  /// state in registers across the calls (a few per cent of throughput).
  [[gnu::noinline]] const Byte* refill(const Byte* p, std::size_t need) {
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
        final_ = true;
        readFailed_ = true;
        break;
      }
    }
    end_ = end;
    return moved;
  }

  void setMark(const Byte* at, std::size_t limit) {
    mark_ = at;
    markLimit_ = limit;
  }
  /// The mark where it now stands, or null once a refill let it go.
  [[nodiscard]] const Byte* mark() const { return mark_; }
  void clearMark() { mark_ = nullptr; }

  [[nodiscard]] std::size_t offsetOf(const Byte* at) const {
    return base_ + static_cast<std::size_t>(at - begin_);
  }
  /// How many bytes have been read from the input so far.
  [[nodiscard]] std::size_t bytesRead() const { return offsetOf(end_); }
  [[nodiscard]] bool readFailed() const { return readFailed_; }

 private:
  const Byte* begin_;  // document offset base_
  const Byte* end_;
  std::size_t base_ = 0;
  const Byte* mark_ = nullptr;
  std::size_t markLimit_ = 0;
  Input input_{};  // none: [begin_, end_) is the whole document
  std::unique_ptr<Byte[]> buffer_;
  bool final_ = true;
  bool readFailed_ = false;
};

}  // namespace velmor::reader
