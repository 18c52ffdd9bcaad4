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
///
/// Once joined, the thread no longer counts against a process limit: a
/// start refused for a slot our own threads held may then be made again.
class Worker {
 public:
  template <typename Body>
  static std::optional<Worker> start(Body body) {
    TaskPointer task(new (std::nothrow) TaskOf<Body>(std::move(body)));
    if (task == nullptr) {
      return std::nullopt;
    }
    pthread_t thread;
    if (!launch(thread, task.get())) {
      return std::nullopt;
    }
    return Worker(thread, std::move(task));
  }

  Worker(Worker&& other) noexcept : thread_(other.thread_), task_(std::move(other.task_)) {}
  Worker& operator=(Worker&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = other.thread_;
      task_ = std::move(other.task_);
    }
    return *this;
  }
  ~Worker() { join(); }

  void join() noexcept;

  /// The thread, until it is joined.
  [[nodiscard]] pthread_t handle() const noexcept { return thread_; }

 private:
  // Type-erased by hand: no virtual call, whose checks under a sanitizer
  // need descriptors that a tight limit may not leave.
  struct Task {
    void (*run)(Task& task);
    void (*destroy)(Task* task);
    long systemTask = 0;  // set by the thread itself, read once it is joined
  };
  template <typename Body>
  struct TaskOf : Task {
    explicit TaskOf(Body b) : Task{&TaskOf::runBody, &TaskOf::destroyTask}, body(std::move(b)) {}
    static void runBody(Task& task) { static_cast<TaskOf&>(task).body(); }
    static void destroyTask(Task* task) { delete static_cast<TaskOf*>(task); }
    Body body;
  };
  struct DestroyTask {
    void operator()(Task* task) const noexcept { task->destroy(task); }
  };
  using TaskPointer = std::unique_ptr<Task, DestroyTask>;

  static bool launch(pthread_t& thread, Task* task) noexcept;
  static void* entry(void* raw) noexcept;

  Worker(pthread_t thread, TaskPointer task) : thread_(thread), task_(std::move(task)) {}

  pthread_t thread_;
  TaskPointer task_;  // null once joined
};

}  // namespace velmor
