#pragma once

// The Linux kernel's own struct sigaction, for the raw rt_sigaction call:
// the one place that knows its layout. Code that must not go through the C
// library's sigaction() uses it: a child that shares our memory (whose
// library calls could run sanitizer hooks or touch our locks), and tests
// that give the launcher a signal the C library keeps for itself (glibc's
// 32 and 33, which its sigaction() refuses to name).
//
// The layout is the handler, the flags, a restorer on architectures whose
// kernel headers define SA_RESTORER, and a 64-bit mask. It is known for the
// architectures listed here; CMake asks this header (VELMOR_HAVE_KERNEL_SIGACTION),
// and where it is unknown the linux backend starts every program by fork
// and a pipe.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace velmor::kernel {

#if defined(__linux__) && defined(SYS_rt_sigaction) &&                                       \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
     defined(__s390x__) || defined(__powerpc64__))
inline constexpr bool kSigactionKnown = true;
struct Sigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
#elif defined(__linux__) && defined(SYS_rt_sigaction) && \
    (defined(__riscv) || defined(__loongarch64))
// The generic layout without SA_RESTORER.
inline constexpr bool kSigactionKnown = true;
struct Sigaction {
  void (*handler)(int);
  unsigned long flags;
  std::uint64_t mask;
};
#else
inline constexpr bool kSigactionKnown = false;
struct Sigaction {
  void (*handler)(int);
};
#endif

/// The kernel's signal set is 64 bits on every architecture listed above.
inline constexpr std::size_t kSigsetSize = sizeof(std::uint64_t);

// Uninstrumented, so that a child sharing our memory may call them.
#define VELMOR_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined", "thread")))

/// Sets `signal` to `handler` (SIG_DFL or SIG_IGN) with no flags and an
/// empty mask, through the raw system call; -1 with errno set on failure,
/// and where the layout is unknown.
VELMOR_UNINSTRUMENTED inline long setDisposition(int signal, void (*handler)(int)) {
  if constexpr (kSigactionKnown) {
    Sigaction action{};
    action.handler = handler;
    return ::syscall(SYS_rt_sigaction, signal, &action, nullptr, kSigsetSize);
  } else {
    (void)signal;
    (void)handler;
    return -1;
  }
}

/// The handler the kernel has for `signal`, read through the raw system
/// call (it answers for the signals the C library keeps for itself too);
/// nullptr when it cannot be read.
inline void (*disposition(int signal))(int) {
  if constexpr (kSigactionKnown) {
    Sigaction current{};
    if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, kSigsetSize) == 0) {
      return current.handler;
    }
  }
  (void)signal;
  return nullptr;
}

}  // namespace velmor::kernel
