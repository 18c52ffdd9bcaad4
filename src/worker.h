#pragma once

#include <pthread.h>

#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace velmor {

/// A joinable thread with a small stack of its own, made with
/// pthread_create so that a refusal (EAGAIN under a process limit, no
/// memory) is a value to fall back on, not an exception. The launcher's
/// threads need little stack; a default one reserves megabytes of address
/// space that, under a limit, runs need more.
class Worker {
 public:
  template <typename Body>
  static std::optional<Worker> start(Body body) {
    auto* task = new (std::nothrow) Task<Body>(std::move(body));
    if (task == nullptr) {
      return std::nullopt;
    }
    pthread_t thread;
    if (!launch(thread, &Task<Body>::run, task)) {
      delete task;
      return std::nullopt;
    }
    return Worker(thread);
  }

  Worker(Worker&& other) noexcept
      : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}
  Worker& operator=(Worker&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = other.thread_;
      joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
  }
  ~Worker() { join(); }

  void join() noexcept;

 private:
  template <typename Body>
  struct Task {
    explicit Task(Body b) : body(std::move(b)) {}
    static void* run(void* raw) {
      const std::unique_ptr<Task> task(static_cast<Task*>(raw));
      task->body();
      return nullptr;
    }
    Body body;
  };

  static bool launch(pthread_t& thread, void* (*entry)(void*), void* argument) noexcept;

  explicit Worker(pthread_t thread) : thread_(thread), joinable_(true) {}

  pthread_t thread_;
  bool joinable_;
};

}  // namespace velmor
