#include "worker.h"

#include <limits.h>

#include <algorithm>
#include <cstddef>

#include "platform.h"

namespace velmor {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers pad every frame and keep state of their own on the stack.
constexpr std::size_t kStackSize = std::size_t{4} << 20;
#else
// The deepest thing a thread does is a start: a path buffer of a few KiB
// and the system's error text.
constexpr std::size_t kStackSize = std::size_t{128} << 10;
#endif

}  // namespace

void* Worker::entry(void* raw) noexcept {
  auto* task = static_cast<Task*>(raw);
  task->systemTask = platform::currentThreadTask();
  task->run(*task);
  return nullptr;
}

bool Worker::launch(pthread_t& thread, Task* task) noexcept {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    return false;
  }
  ::pthread_attr_setstacksize(&attributes,
                              std::max(kStackSize, static_cast<std::size_t>(PTHREAD_STACK_MIN)));
  const bool started = ::pthread_create(&thread, &attributes, &Worker::entry, task) == 0;
  ::pthread_attr_destroy(&attributes);
  return started;
}

void Worker::join() noexcept {
  if (task_) {
    ::pthread_join(thread_, nullptr);
    platform::awaitThreadTaskGone(task_->systemTask);
    task_.reset();
  }
}

}  // namespace velmor
