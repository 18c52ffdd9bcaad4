#pragma once

#include <csignal>
#include <optional>
#include <string>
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
};

/// The platform's text for an error number, in lower case; "errno N" when
/// the platform has none.
std::string errnoText(int error);

/// The platform's description of a signal, in lower case; "signal N" when it
/// has none.
std::string signalText(int signal);

/// The error text of a failed run, or nothing when the run succeeded.
/// `programPath` names the program in a failure to start.
std::optional<std::string> failureText(const RunOutcome& outcome, std::string_view programPath);

}  // namespace velmor
