// Portable POSIX forms of the platform services, for macOS, the BSDs and
// any other system; nothing here is specific to one of them.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "platform.h"

namespace velmor::platform {
namespace {

// Pipes are made in two steps here (pipe, then FD_CLOEXEC): no fork may
// fall between them, or its child would inherit both ends.
std::shared_mutex pipeCreation;

bool copyOut(std::string_view text, char* buffer, std::size_t size) {
  if (size == 0) return false;
  const std::size_t length = std::min(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return true;
}

// strerror_r comes in two flavours: XSI returns an error number, GNU a
// pointer to the text (which need not be the buffer).
[[maybe_unused]] const char* errorTextOf(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* errorTextOf(const char* result, const char* /*buffer*/) {
  return result;
}

// What a system writes for a number it has no text for, with or without
// the number after it ("Unknown error: 4095", "Unknown error 4095").
bool isPlaceholder(std::string_view text, std::string_view unknown) {
  return text.empty() || text.starts_with(unknown) || text.starts_with("Undefined error") ||
         text == "No error information";
}

// Drops the ": N" that some systems append to a description.
std::string_view withoutNumberSuffix(std::string_view text) {
  const std::size_t colon = text.rfind(": ");
  if (colon == std::string_view::npos || colon + 2 == text.size()) return text;
  const std::string_view tail = text.substr(colon + 2);
  const bool numeric =
      std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; });
  return numeric ? text.substr(0, colon) : text;
}

}  // namespace

void markCloseOnExecFrom(int first) noexcept {
  // poll() reports every closed descriptor of a batch as POLLNVAL in one
  // call, so even a huge table is walked in a few hundred system calls.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const int last = limit > 0 && limit < (1L << 20) ? static_cast<int>(limit) : (1 << 20);
  constexpr int kBatch = 256;
  pollfd batch[kBatch];
  for (int base = first; base < last; base += kBatch) {
    const int count = std::min(kBatch, last - base);
    for (int i = 0; i < count; ++i) batch[i] = {base + i, 0, 0};
    if (::poll(batch, static_cast<nfds_t>(count), 0) < 0) {
      // Too many at once for this system: mark one by one.
      for (int i = 0; i < count; ++i) batch[i].revents = 0;
    }
    for (int i = 0; i < count; ++i) {
      if ((batch[i].revents & POLLNVAL) != 0) continue;
      const int flags = ::fcntl(base + i, F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
        ::fcntl(base + i, F_SETFD, flags | FD_CLOEXEC);
      }
    }
  }
}

std::size_t usableCores() noexcept {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

bool describeError(int error, char* buffer, std::size_t size) noexcept {
  char text[256] = {};
  const char* found = errorTextOf(::strerror_r(error, text, sizeof text), text);
  if (found == nullptr || isPlaceholder(found, "Unknown error")) return false;
  return copyOut(withoutNumberSuffix(found), buffer, size);
}

bool describeSignal(int signal, char* buffer, std::size_t size) noexcept {
  // strsignal may use a static buffer: one caller at a time.
  static std::mutex serialised;
  std::lock_guard lock(serialised);
  const char* found = ::strsignal(signal);
  if (found == nullptr || isPlaceholder(found, "Unknown signal")) return false;
  return copyOut(withoutNumberSuffix(found), buffer, size);
}

int openCloseOnExecPipe(int fds[2]) noexcept {
  std::unique_lock lock(pipeCreation);
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
}

ForkGuard::ForkGuard() noexcept { pipeCreation.lock_shared(); }
ForkGuard::~ForkGuard() { pipeCreation.unlock_shared(); }

// The BSDs and macOS count processes against RLIMIT_NPROC, not threads:
// nothing to wait for.
long currentThreadTask() noexcept { return 0; }

void awaitThreadTaskGone(long /*task*/) noexcept {}

void limitAllocatorArenas() noexcept {}

}  // namespace velmor::platform
