#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace velmor {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
};

// Reads until end-of-file, pausing between small reads so the writer keeps
// finding the pipe full.
std::string drainSlowly(int fd) {
  std::string all;
  char buffer[4093];
  for (;;) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return all;
    }
    all.append(buffer, static_cast<std::size_t>(got));
  }
}

TEST(Console, NonBlockingPipeLosesAndTearsNothing) {
  Pipe pipe;
  fcntl(pipe.write, F_SETFL, O_NONBLOCK);
  std::string received;
  std::thread reader([&] { received = drainSlowly(pipe.read); });

  constexpr int kThreads = 8;
  constexpr int kLines = 150;
  {
    Console console(pipe.write);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&console, t] {
        std::string scratch;
        // Lines longer than the pipe's atomic size force partial writes.
        const std::string filler(static_cast<std::size_t>(t * 1000 + 10),
                                 static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          console.writeLine(scratch, "Error executing service ", filler, ": ", std::to_string(i));
        }
      });
    }
    for (auto& writer : writers) writer.join();
  }
  close(pipe.write);
  pipe.write = -1;
  reader.join();

  std::map<int, int> nextOf;
  std::size_t start = 0;
  int total = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line torn";
    const std::string line = received.substr(start, end - start);
    start = end + 1;
    const std::string prefix = "Error executing service ";
    ASSERT_EQ(line.rfind(prefix, 0), 0U) << line.substr(0, 80);
    const char letter = line[prefix.size()];
    const int t = letter - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    const std::string expected = prefix +
                                 std::string(static_cast<std::size_t>(t * 1000 + 10), letter) +
                                 ": " + std::to_string(nextOf[t]);
    ASSERT_EQ(line, expected) << "interleaved line";
    ++nextOf[t];
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST(Console, IgnoresAClosedDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  Console console(fds[1]);
  console.write("nobody hears this\n");
  std::string scratch;
  console.writeLine(scratch, "Starting service: ", "x");
  SUCCEED();
}

}  // namespace
}  // namespace velmor
