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
#include <cstddef>
#include <cstdint>

#if __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace velmor::kernel {

#if defined(__linux__) && defined(SYS_rt_sigaction) &&                                       \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
     defined(__s390x__) || defined(__powerpc64__))
#define VELMOR_KERNEL_SIGACTION_KNOWN 1
struct Sigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};
#elif defined(__linux__) && defined(SYS_rt_sigaction) && \
    (defined(__riscv) || defined(__loongarch64))
// The generic layout without SA_RESTORER.
#define VELMOR_KERNEL_SIGACTION_KNOWN 1
struct Sigaction {
  void (*handler)(int);
  unsigned long flags;
  std::uint64_t mask;
};
#else
#define VELMOR_KERNEL_SIGACTION_KNOWN 0
#endif

inline constexpr bool kSigactionKnown = VELMOR_KERNEL_SIGACTION_KNOWN != 0;

/// The kernel's signal set is 64 bits on every architecture listed above.
inline constexpr std::size_t kSigsetSize = sizeof(std::uint64_t);

// Uninstrumented, so that a child sharing our memory may call them.
#define VELMOR_UNINSTRUMENTED __attribute__((no_sanitize("address", "undefined", "thread")))

/// Sets `signal` to `handler` (SIG_DFL or SIG_IGN) with no flags and an
/// empty mask, through the raw system call; -1 with errno set on failure,
/// and where the layout is unknown.
VELMOR_UNINSTRUMENTED inline long setDisposition(int signal, void (*handler)(int)) {
#if VELMOR_KERNEL_SIGACTION_KNOWN
  Sigaction action{};
  action.handler = handler;
  return ::syscall(SYS_rt_sigaction, signal, &action, nullptr, kSigsetSize);
#else
  (void)signal;
  (void)handler;
  return -1;
#endif
}

/// The handler the kernel has for `signal`, read through the raw system
/// call (it answers for the signals the C library keeps for itself too);
/// nullptr when it cannot be read.
inline void (*disposition(int signal))(int) {
#if VELMOR_KERNEL_SIGACTION_KNOWN
  Sigaction current{};
  if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, kSigsetSize) == 0) {
    return current.handler;
  }
#endif
  (void)signal;
  return nullptr;
}

}  // namespace velmor::kernel
