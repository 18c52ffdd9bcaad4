#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "worker.h"

namespace velmor {

class ChildSetup;
struct Supervision;

/// Starting programs scales with cores; past this, threads only add
/// contention and count against the process limit.
inline constexpr std::size_t kMaxStartingThreads = 32;

/// Hands announced service names to starting threads in list order.
///
/// A name is taken for starting only once its announcement has been
/// written, so every "Starting service" line precedes the attempt to start
/// that program.
class LaunchQueue {
 public:
  explicit LaunchQueue(const std::vector<std::string>& names) : names_(names) {}

  /// The first `count` names have been announced.
  void announced(std::size_t count) noexcept;

  /// Announced names nobody has taken yet.
  [[nodiscard]] std::size_t waiting() const noexcept;

  /// The next announced name, or nullptr when none is announced and not yet
  /// taken. Never waits; safe from any number of threads.
  const std::string* tryTake() noexcept;

  /// For a starting thread: the next name, waiting for its announcement;
  /// nullptr once every name has been taken or the threads are stopped.
  const std::string* take() noexcept;

  /// Starting threads take no more names: each ends after its start.
  void stopThreads() noexcept;

  /// Gives back a name whose start was refused with Refusal::HandBack, to
  /// be started by the main thread once the starting threads have ended.
  /// Each starting thread hands back one name at most, and then ends.
  void handBack(const std::string* name) noexcept;

  /// Whether a start has been handed back: no thread is worth adding.
  [[nodiscard]] bool anyHandedBack() const noexcept;

  /// A name handed back, or nullptr; for the main thread once every
  /// starting thread has been joined.
  const std::string* takeHandedBack() noexcept;

 private:
  const std::vector<std::string>& names_;
  std::atomic<std::size_t> announced_{0};
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint32_t> changes_{0};  // announcements and stops, for take() to wait on
  std::array<const std::string*, kMaxStartingThreads> refused_{};
  std::atomic<std::size_t> handedBack_{0};
  std::size_t retaken_ = 0;
};

/// The starting threads: each takes announced names in list order and
/// starts their programs, beside the reaper thread, until no name is left,
/// the threads are stopped, or it hands a start back.
class StartingPool {
 public:
  StartingPool(std::size_t most, LaunchQueue& queue, const ChildSetup& setup,
               Supervision& supervision) noexcept;
  ~StartingPool();
  StartingPool(const StartingPool&) = delete;
  StartingPool& operator=(const StartingPool&) = delete;

  /// Adds a thread unless the pool is full, the system refused one before,
  /// or a start has been handed back.
  bool grow() noexcept;

  /// Threads that have not ended yet.
  [[nodiscard]] std::size_t running() const noexcept { return running_.load(); }

  /// Waits for every thread; none is added after.
  void join() noexcept;

 private:
  void runThread() noexcept;

  LaunchQueue& queue_;
  const ChildSetup& setup_;
  Supervision& supervision_;
  std::vector<Worker> threads_;
  std::atomic<std::size_t> running_{0};
  bool closed_ = false;
};

}  // namespace velmor
