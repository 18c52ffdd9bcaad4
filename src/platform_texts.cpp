// The system's texts for error numbers and signals, through the best call
// this system has (see cmake/PlatformChecks.cmake). Both start backends use
// this unit, so a failure reads the same whichever started the program.
#include <string.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform.h"

namespace velmor::platform {
namespace {

bool copyOut(std::string_view text, char* buffer, std::size_t size) {
  if (text.empty() || size == 0) return false;
  const std::size_t length = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return true;
}

bool isDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Drops the ": N" that some systems append to a description.
[[maybe_unused]] std::string_view withoutNumberSuffix(std::string_view text) {
  const std::size_t colon = text.rfind(": ");
  if (colon == std::string_view::npos) return text;
  return isDigits(text.substr(colon + 2)) ? text.substr(0, colon) : text;
}

// What a system writes for a number it has no text for: glibc "Unknown
// error 4095", the BSDs and macOS "Unknown error: 4095", musl "No error
// information"; for signals glibc also invents "Real-time signal 2" and musl
// "RT40", which name nothing.
[[maybe_unused]] bool isPlaceholder(std::string_view text) {
  return text.empty() || text.starts_with("Unknown error") || text.starts_with("Undefined error") ||
         text == "No error information" || text.starts_with("Unknown signal") ||
         text.starts_with("Real-time signal") ||
         (text.starts_with("RT") && isDigits(text.substr(2)));
}

// strerror_r comes in two flavours: XSI returns an error number, GNU a
// pointer to the text (which need not be the buffer).
[[maybe_unused]] const char* errorTextOf(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* errorTextOf(const char* result, const char* /*buffer*/) {
  return result;
}

// A real-time signal is a number an application gives its own meaning.
bool isRealTime([[maybe_unused]] int signal) {
#if defined(SIGRTMIN) && defined(SIGRTMAX)
  return signal >= SIGRTMIN && signal <= SIGRTMAX;
#else
  return false;
#endif
}

}  // namespace

bool describeError(int error, char* buffer, std::size_t size) noexcept {
#if VELMOR_HAVE_STRERRORDESC_NP
  // Thread-safe, and null for a number without a text.
  const char* found = ::strerrordesc_np(error);
  return found != nullptr && copyOut(found, buffer, size);
#else
  char text[256] = {};
  const char* found = errorTextOf(::strerror_r(error, text, sizeof text), text);
  if (found == nullptr || isPlaceholder(found)) return false;
  return copyOut(withoutNumberSuffix(found), buffer, size);
#endif
}

bool describeSignal(int signal, char* buffer, std::size_t size) noexcept {
  if (isRealTime(signal)) return false;
#if VELMOR_HAVE_SIGDESCR_NP
  const char* found = ::sigdescr_np(signal);
  return found != nullptr && !isPlaceholder(found) && copyOut(found, buffer, size);
#else
  // strsignal may use a static buffer: one caller at a time.
  static std::mutex serialised;
  std::lock_guard lock(serialised);
  const char* found = ::strsignal(signal);
  if (found == nullptr || isPlaceholder(found)) return false;
  return copyOut(withoutNumberSuffix(found), buffer, size);
#endif
}

}  // namespace velmor::platform
