#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "reports.h"
#include "signals.h"
#include "supervisor.h"
#include "temp_dir.h"

namespace velmor::test {

/// The launcher's supervision, set up in the test process as runLauncher
/// sets it up: the signal plan made on the calling thread before any other
/// thread of the test, failure lines written to a file by this thread, and
/// a reaper thread that owns the signals.
class Reaping {
 public:
  explicit Reaping(std::size_t capacity)
      : plan_(prepareSignals()),
        reports_(console_, capacity),
        signals_(plan_),
        supervisor_(capacity, reports_, signals_) {}
  ~Reaping() {
    if (thread_.joinable()) finish();
    ::close(output_);
  }
  Reaping(const Reaping&) = delete;
  Reaping& operator=(const Reaping&) = delete;

  Supervisor& supervisor() { return supervisor_; }
  Reports& reports() { return reports_; }
  Signals& signals() { return signals_; }
  const SignalPlan& plan() const { return plan_; }

  /// Starts the reaper thread.
  void startReaper() {
    running_.store(1);
    thread_ = std::thread([this] {
      while (supervisor_.reapEnded()) signals_.await();
      supervisor_.reaperThread(false);
      running_.store(0);
      reports_.wake();
    });
    signals_.handOver(thread_.native_handle());
    supervisor_.reaperThread(true);
  }

  /// Closes the launch and writes every line until the reaper has ended.
  void finish() {
    supervisor_.closeLaunch();
    reports_.writeUntil(running_);
    thread_.join();
  }

  /// The lines written so far, without their line feeds.
  std::vector<std::string> lines() {
    reports_.writePending();
    std::ifstream in(dir_.file("console.txt"));
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

 private:
  TempDir dir_{"velmor-reaping"};
  int output_ =
      ::open(dir_.file("console.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Console console_{output_};
  SignalPlan plan_;
  Reports reports_;
  Signals signals_;
  Supervisor supervisor_;
  std::atomic<std::size_t> running_{0};
  std::thread thread_;
};

}  // namespace velmor::test
