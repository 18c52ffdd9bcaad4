/*
 * Gives a test both ends of a pipe, either of which it may close early.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace velmor::test {

/// A pipe whose ends are close-on-exec, closed on destruction.
struct Pipe {
  int read = -1;
  int write = -1;

  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
    ::fcntl(read, F_SETFD, FD_CLOEXEC);
    ::fcntl(write, F_SETFD, FD_CLOEXEC);
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  // A copy would close the same two descriptor numbers a second time.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void closeRead() {
    if (read >= 0) ::close(read);
    // With -1 here, a repeated call, the destructor's included, does nothing.
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

}  // namespace velmor::test
