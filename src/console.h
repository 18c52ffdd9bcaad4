#pragma once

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

 private:
  int fd_;
  std::mutex mutex_;
};

/// The launcher's standard output.
Console& standardOutput();

}  // namespace velmor
