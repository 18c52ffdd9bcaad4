#pragma once

#include <string.h>

#include <cctype>
#include <string>
#include <string_view>

// The system's own texts for error numbers and signals, as the launcher's
// build takes them, for tests that check lines beyond the few texts that
// read the same on every system.
namespace velmor::test {

inline std::string loweredOr(const char* text, std::string_view unknownPrefix,
                             const std::string& fallback) {
  if (text == nullptr || std::string_view(text).starts_with(unknownPrefix)) return fallback;
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline std::string systemErrorText(int error) {
  return loweredOr(::strerror(error), "Unknown error", "errno " + std::to_string(error));
}

inline std::string systemSignalText(int signal) {
#if VELMOR_PORTABLE_SPAWNER || !defined(__GLIBC__)
  const char* text = ::strsignal(signal);
#else
  const char* text = ::sigdescr_np(signal);
#endif
  return loweredOr(text, "Unknown signal", "signal " + std::to_string(signal));
}

}  // namespace velmor::test
