#pragma once

#include <string>
#include <string_view>

// The launcher's console texts as users read them, spelled out here rather
// than taken from the launcher's sources, so that a wrong text there fails.
namespace velmor::test {

inline constexpr std::string_view kBanner = "Velmor Engine v3 is starting up...";
inline constexpr std::string_view kRunning = "Velmor Engine is running...";
inline constexpr std::string_view kStarting = "Starting service: ";
inline constexpr std::string_view kErrorPrefix = "Error executing service ";

/// The whole output of a run that starts nothing.
inline constexpr std::string_view kIdle =
    "Velmor Engine v3 is starting up...\nVelmor Engine is running...\n";

/// A failure line, without its line feed.
inline std::string failure(std::string_view name, std::string_view reason) {
  return std::string(kErrorPrefix) + std::string(name) + ": " + std::string(reason);
}

/// The failure line of a program that could not be started.
inline std::string startFailure(std::string_view name, std::string_view errorText) {
  return failure(name, "fork/exec ./apps/bin/" + std::string(name) + ": " + std::string(errorText));
}

}  // namespace velmor::test
