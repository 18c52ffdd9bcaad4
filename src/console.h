#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace velmor {

/// Writes whole messages to one descriptor, each as a single write where the
/// system allows it, serialised between threads so lines never interleave.
/// Write failures are ignored: console output is advisory and must never stop
/// the launcher. A broken pipe still ends the process through SIGPIPE's
/// default action, as for any other command-line tool.
class Console {
 public:
  explicit Console(int fd) : fd_(fd) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  /// Writes `message` as given.
  void write(std::string_view message);

  /// Writes `prefix`, `name` and a line feed as one message. `scratch` is a
  /// caller-owned buffer, reused so the hot announcement path allocates once.
  void writeLine(std::string& scratch, std::string_view prefix, std::string_view name);
  void writeLine(std::string& scratch, std::string_view prefix, std::string_view name,
                 std::string_view separator, std::string_view detail);

 private:
  void writeLocked(std::string_view message);

  int fd_;
  std::mutex mutex_;
};

/// The launcher's standard output.
Console& standardOutput();

}  // namespace velmor
