#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pipe.h"
#include "temp_dir.h"

namespace velmor {
namespace {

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
  test::Pipe pipe;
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
        // Lines longer than the pipe's atomic size force partial writes,
        // some of them inside a piece and some between pieces.
        const std::string filler(static_cast<std::size_t>(t * 1000 + 10),
                                 static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) {
          const std::string number = std::to_string(i);
          console.write({"Error executing service ", filler, ": ", number, "\n"});
        }
      });
    }
    for (auto& writer : writers) writer.join();
  }
  pipe.closeWrite();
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

// A console whose descriptor fails returns at once, and the same writer
// carries on whole once the descriptor works again.
TEST(Console, IgnoresAFailingDescriptorAndCarriesOn) {
  test::Pipe pipe;
  const int saved = dup(pipe.write);
  ASSERT_GE(saved, 0);
  pipe.closeWrite();  // the console's descriptor number is now closed

  Console console(saved);
  ASSERT_EQ(close(saved), 0);
  console.write({"nobody hears this\n"});
  console.write({"Starting service: ", "x", "\n"});

  // The same number, working again.
  test::Pipe second;
  ASSERT_EQ(dup2(second.write, saved), saved);
  console.write({"Starting service: ", "", "after", "\n"});
  ASSERT_EQ(close(saved), 0);
  second.closeWrite();
  char buffer[64] = {};
  const ssize_t got = read(second.read, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0),
            "Starting service: after\n");
}

// A write cut short in the middle of a line (here by a file-size limit,
// as by a full disk) is finished first by the next write that finds room,
// so no line starts inside another; a message of which nothing went out is
// lost whole; a rest longer than the room kept for it ends with a line
// feed where it was cut. Each row runs in a child of its own, whose limit
// is lowered and then raised, as a disk fills and gets space back.
TEST(Console, ALineCutShortIsFinishedBeforeTheNextOne) {
  const std::string line(std::string("Starting service: ") + std::string(24, 'a') + "\n");  // 43
  const std::string longName(10000, 'b');
  const struct {
    const char* what;
    std::string first;  // written whole under the limit, then cut
    std::string expected;
  } cases[] = {
      {"the rest is kept", line, line + line + "Starting service: next\n"},
      {"a rest too long to keep", "Starting service: " + longName + "\n",
       line + ("Starting service: " + longName).substr(0, 50 - line.size()) + "\n" +
           "Starting service: next\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string path = dir.file("console.txt");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      rlimit limit{50, RLIM_INFINITY};
      if (fd < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      Console console(fd);
      console.write({line});
      console.write({c.first});                             // cut at byte 50
      console.write({"Starting service: ", "lost", "\n"});  // no room at all
      limit.rlim_cur = RLIM_INFINITY;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      console.write({"Starting service: ", "next", "\n"});
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(written, c.expected);
  }
}

}  // namespace
}  // namespace velmor
