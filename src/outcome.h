#pragma once

#include <signal.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace velmor {

/// How one service run ended, as learned from the system.
struct RunOutcome {
  enum class Kind {
    StartFailed,  ///< the program never ran; `code` is the errno
    Exited,       ///< normal exit; `code` is the exit status
    Signaled,     ///< ended by a signal; `code` is the signal number
  };
  Kind kind = Kind::Exited;
  int code = 0;
  bool coreDumped = false;

  static RunOutcome startFailed(int error) { return {Kind::StartFailed, error, false}; }
  /// Decodes how a child ended, as reported by waitid().
  static RunOutcome fromSiginfo(const siginfo_t& info);

  [[nodiscard]] bool succeeded() const { return kind == Kind::Exited && code == 0; }
};

/// Room for the text of one error number or signal.
using TextBuffer = std::array<char, 256>;

/// The system's text for an error number, in lower case; "errno N" when the
/// system has none.
std::string_view errnoText(int error, TextBuffer& buffer);

/// The system's name for a signal, in lower case; "signal N" when it has
/// none.
std::string_view signalText(int signal, TextBuffer& buffer);

/// The console line for a run that did not succeed, built without the heap:
/// fixed texts and the caller's strings are referenced, numbers and the
/// system's texts go into a buffer of its own. It refers to `name`, which
/// must outlive it.
class FailureLine {
 public:
  FailureLine(std::string_view name, const RunOutcome& outcome);
  FailureLine(const FailureLine&) = delete;
  FailureLine& operator=(const FailureLine&) = delete;

  /// No pieces when the run succeeded.
  [[nodiscard]] std::span<const std::string_view> pieces() const {
    return {pieces_.data(), count_};
  }

 private:
  void add(std::string_view piece) { pieces_[count_++] = piece; }

  std::array<std::string_view, 11> pieces_{};
  std::size_t count_ = 0;
  TextBuffer text_{};
};

}  // namespace velmor
