#pragma once

#include <signal.h>

#include <cerrno>
#include <string>

// The texts each platform's C library gives for the error numbers and
// signals the tests provoke, beyond the few that read the same everywhere,
// spelled out as users see them. musl words a few errors its own way; a
// signal without a name (every real-time one) reads "signal N".
namespace velmor::test {

#if defined(__linux__) && !defined(__GLIBC__)
#define VELMOR_TEST_MUSL 1
#else
#define VELMOR_TEST_MUSL 0
#endif

inline std::string systemErrorText(int error) {
  switch (error) {
    case EAGAIN:
      return "resource temporarily unavailable";
    case EINVAL:
      return "invalid argument";
    case EPERM:
      return "operation not permitted";
    case ENOSYS:
      return "function not implemented";
#if VELMOR_TEST_MUSL
    case EMFILE:
      return "no file descriptors available";
    case ENAMETOOLONG:
      return "filename too long";
    case ENOMEM:
      return "out of memory";
#else  // glibc, macOS, the BSDs
    case EMFILE:
      return "too many open files";
    case ENAMETOOLONG:
      return "file name too long";
    case ENOMEM:
      return "cannot allocate memory";
#endif
    default:
      return "(no text listed for errno " + std::to_string(error) + ")";
  }
}

inline std::string systemSignalText(int signal) {
#if defined(SIGRTMIN)
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) return "signal " + std::to_string(signal);
#endif
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGINT:
      return "interrupt";
    case SIGKILL:
      return "killed";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGPROF:
      return "profiling timer expired";
    case SIGVTALRM:
      return "virtual timer expired";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace velmor::test
