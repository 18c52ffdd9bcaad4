#include "outcome.h"

#include <sys/wait.h>

#include <cctype>
#include <csignal>
#include <cstring>

namespace velmor {
namespace {

std::string lowered(const char* text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

RunOutcome RunOutcome::fromSiginfo(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_KILLED:
      return {Kind::Signaled, info.si_status, false};
    case CLD_DUMPED:
      return {Kind::Signaled, info.si_status, true};
    default:
      return {Kind::Exited, info.si_status, false};
  }
}

std::string errnoText(int error) {
  // strerrordesc_np, unlike strerror, is thread-safe and says when it has no
  // text instead of making one up.
  if (const char* text = strerrordesc_np(error)) {
    return lowered(text);
  }
  return "errno " + std::to_string(error);
}

std::string signalText(int signal) {
  // Users compare these lines across platforms; this is the one name that
  // reads differently here ("Aborted").
  if (signal == SIGABRT) {
    return "abort trap";
  }
  if (const char* text = sigdescr_np(signal)) {
    return lowered(text);
  }
  return "signal " + std::to_string(signal);
}

std::optional<std::string> failureText(const RunOutcome& outcome, std::string_view programPath) {
  switch (outcome.kind) {
    case RunOutcome::Kind::StartFailed: {
      std::string text = "fork/exec ";
      text.append(programPath);
      text += ": ";
      text += errnoText(outcome.code);
      return text;
    }
    case RunOutcome::Kind::Exited:
      if (outcome.code == 0) {
        return std::nullopt;
      }
      return "exit status " + std::to_string(outcome.code);
    case RunOutcome::Kind::Signaled: {
      std::string text = "signal: " + signalText(outcome.code);
      if (outcome.coreDumped) {
        text += " (core dumped)";
      }
      return text;
    }
  }
  return std::nullopt;
}

}  // namespace velmor
