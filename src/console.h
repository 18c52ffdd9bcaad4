#pragma once

#include <limits.h>
#include <sys/uio.h>

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string_view>

namespace velmor {

/// Writes whole messages to one descriptor, each handed over in a single
/// system call where the system takes it whole, and serialised between
/// threads so lines never interleave. Write failures are ignored: console
/// output is advisory and must never stop the launcher. A broken pipe still
/// ends the process through SIGPIPE's default action, as for any other
/// command-line tool.
///
/// A message is given as its pieces and gathered by the kernel (writev), so
/// writing a line needs no memory of its own however long it is.
///
/// No line starts inside another. A write cut short in the middle of a line
/// (a full disk, a file-size limit, an I/O error) leaves the rest of that
/// line to be written first, in the same call as the next message, once the
/// descriptor takes it; a rest longer than the room kept for it is replaced
/// by a line feed, which ends the cut line where it was cut. A message of
/// which nothing was written is lost.
class Console {
 public:
  /// At most this many pieces make one message.
  static constexpr std::size_t kMaxPieces = 16;

  explicit Console(int fd) : fd_(fd) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  /// Writes the concatenation of `pieces` as one message.
  void write(std::span<const std::string_view> pieces);
  void write(std::initializer_list<std::string_view> pieces) {
    write(std::span<const std::string_view>(pieces.begin(), pieces.size()));
  }

  [[nodiscard]] int fd() const { return fd_; }

 private:
  /// After a write that stopped `written` bytes into the message `vectors`
  /// (the kept rest first, when there was one), keeps the rest of the line
  /// it stopped in.
  void keepRest(const iovec* vectors, std::size_t count, std::size_t written);

  int fd_;
  std::mutex mutex_;
  char rest_[PIPE_BUF];
  std::size_t restSize_ = 0;
};

/// The launcher's standard output.
Console& standardOutput();

}  // namespace velmor
