/*
 * Turns the way a run ended into a console line made of string pieces. fromSiginfo reduces the
 * system's report to a kind and a code; FailureLine picks the pieces for that kind and gets the
 * wording from errnoText, signalText or numbered. These may write into the buffer they are given,
 * so their result holds only until that buffer is reused or destroyed.
 */
#include "outcome.h"

#include <sys/wait.h>

#include <algorithm>
#include <charconv>

#include "console_lines.h"
#include "platform.h"

namespace velmor {
namespace {

std::string_view lowered(char* text) {
  std::size_t length = 0;
  for (; text[length] != '\0'; ++length) {
    if (text[length] >= 'A' && text[length] <= 'Z') {
      text[length] = static_cast<char>(text[length] - 'A' + 'a');
    }
  }
  return {text, length};
}

// `prefix` followed by `number` in decimal, in `buffer`.
std::string_view numbered(std::string_view prefix, int number, TextBuffer& buffer) {
  char* out = std::copy(prefix.begin(), prefix.end(), buffer.data());
  // to_chars adds no NUL, so only the returned length marks the end.
  out = std::to_chars(out, buffer.data() + buffer.size(), number).ptr;
  return {buffer.data(), static_cast<std::size_t>(out - buffer.data())};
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

std::string_view errnoText(int error, TextBuffer& buffer) {
  if (platform::describeError(error, buffer.data(), buffer.size())) {
    return lowered(buffer.data());
  }
  return numbered(lines::kUnknownError, error, buffer);
}

std::string_view signalText(int signal, TextBuffer& buffer) {
  if (signal == SIGABRT) {
    return lines::kAbortSignal;
  }
  if (platform::describeSignal(signal, buffer.data(), buffer.size())) {
    return lowered(buffer.data());
  }
  return numbered(lines::kUnknownSignal, signal, buffer);
}

FailureLine::FailureLine(std::string_view name, const RunOutcome& outcome) {
  if (outcome.succeeded()) {
    return;
  }
  add(lines::kFailure);
  add(name);
  add(lines::kSeparator);
  // The longest case, StartFailed, makes 9 pieces including kEnd; add does not check the 11 that
  // pieces_ holds. Each case formats at most one text into text_, since a second would overwrite
  // characters an earlier piece refers to.
  switch (outcome.kind) {
    case RunOutcome::Kind::StartFailed:
      add(lines::kStartFailed);
      add(lines::kProgramDirectory);
      add(name);
      add(lines::kSeparator);
      add(errnoText(outcome.code, text_));
      break;
    case RunOutcome::Kind::Exited:
      add(numbered(lines::kExitStatus, outcome.code, text_));
      break;
    case RunOutcome::Kind::Signaled:
      add(lines::kSignaled);
      add(signalText(outcome.code, text_));
      if (outcome.coreDumped) {
        add(lines::kCoreDumped);
      }
      break;
  }
  add(lines::kEnd);
}

}  // namespace velmor
