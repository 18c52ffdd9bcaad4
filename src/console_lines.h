#pragma once

#include <string_view>

// Every text the launcher writes to its console, in the order a run shows
// them. A line is one of:
//
//   Velmor Engine v3 is starting up...             first, at start
//   Starting service: NAME                         before each start, in list order
//   Velmor Engine is running...                    after the last start
//   Error executing service NAME: REASON           when a run fails, as it ends
//
// and REASON one of:
//
//   fork/exec ./apps/bin/NAME: ERROR               the program could not be started
//   exit status N                                  it ended with a non-zero status
//   signal: NAME                                   a signal ended it
//   signal: NAME (core dumped)                     ... and a core image was written
//
// ERROR and NAME are the system's texts in lower case; "errno N" and
// "signal N" stand in where the system has none.
namespace velmor::lines {

inline constexpr std::string_view kStartBanner = "Velmor Engine v3 is starting up...\n";
inline constexpr std::string_view kAnnouncement = "Starting service: ";
inline constexpr std::string_view kRunningBanner = "Velmor Engine is running...\n";
inline constexpr std::string_view kFailure = "Error executing service ";
inline constexpr std::string_view kSeparator = ": ";
inline constexpr std::string_view kEnd = "\n";

inline constexpr std::string_view kStartFailed = "fork/exec ";
// Where service programs live, relative to the working directory: a
// program's path is this followed by the service name, verbatim.
inline constexpr std::string_view kProgramDirectory = "./apps/bin/";
inline constexpr std::string_view kExitStatus = "exit status ";
inline constexpr std::string_view kSignaled = "signal: ";
inline constexpr std::string_view kCoreDumped = " (core dumped)";
inline constexpr std::string_view kUnknownError = "errno ";
inline constexpr std::string_view kUnknownSignal = "signal ";
// Users compare these lines across platforms; this is the one signal name
// that glibc words differently ("Aborted").
inline constexpr std::string_view kAbortSignal = "abort trap";

}  // namespace velmor::lines
