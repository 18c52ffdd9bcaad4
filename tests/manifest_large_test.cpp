#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "manifest.h"
#include "temp_dir.h"

extern char** environ;

namespace velmor {
namespace {

using Names = std::vector<std::string>;

// A temporary directory of this suite's own.
struct TempDir : test::TempDir {
  TempDir() : test::TempDir("velmor-manifest-large") {}
};

// Runs `body` on a thread with a 256 KiB stack: a reader that recursed once
// per level could not get through ten thousand of them there.
void onSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, std::size_t{256} << 10), 0);
  pthread_t thread;
  auto* task = const_cast<std::function<void()>*>(&body);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  (*static_cast<std::function<void()>*>(arg))();
                  return nullptr;
                },
                task),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(ManifestLarge, NestingIsBoundedWithoutRecursion) {
  constexpr std::size_t kLevels = 10'000'000;
  struct Deep {
    const char* what;
    std::string doc;
    ManifestError error;
    std::size_t offset;
  };
  const std::string atLimit =
      std::string(kMaxManifestDepth - 1, '[') + "[]" + std::string(kMaxManifestDepth - 1, ']');
  const Deep cases[] = {
      {"ten million arrays in a member", "{\"x\":" + std::string(kLevels, '[') + "]}",
       ManifestError::TooDeep, 5 + kMaxManifestDepth - 1},
      {"a million objects at the top",
       [] {
         std::string doc;
         for (std::size_t i = 0; i < kLevels / 10; ++i) doc += "{\"a\":";
         return doc;
       }(),
       ManifestError::TooDeep, 5 * kMaxManifestDepth},
      {"the limit itself",
       "{\"services\":[\"a\"],\"x\":" + atLimit.substr(1, atLimit.size() - 2) + "}",
       ManifestError::None, 0},
  };
  for (const Deep& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest manifest{{"before"}};
    DecodeResult result;
    onSmallStack([&] { result = decodeManifest(c.doc, manifest); });
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.offset, c.offset);
    EXPECT_EQ(manifest.Services, c.error == ManifestError::None ? Names{"a"} : Names{"before"});
  }

  TempDir dir;
  const std::string path = dir.file("manifest.json");
  std::ofstream(path, std::ios::binary) << cases[0].doc;
  EXPECT_EQ(loadManifestFrom(path.c_str()), Names{});
}

// Writes `total` bytes: a services list, a huge ignored string with an
// escape in every block, and a second services list that replaces the first.
std::size_t writeHugeManifest(const std::string& path, std::size_t total) {
  const std::string head = R"({"services":["alpha","beta"],"blob":")";
  const std::string tail =
      R"(","numbers":[1,-2.5e300,3],"services":["gamma-\u00e9","delta","epsilon"]})"
      "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::string block(std::size_t{1} << 20, 'x');
  block.replace(100, 6, "\\u00e9");
  block.replace(5000, 2, "\\\"");
  std::size_t written = 0;
  const auto put = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  bool ok = put(head);
  while (ok && written + block.size() + tail.size() <= total) ok = put(block);
  ok = ok && put(std::string(total - written - tail.size(), 'y')) && put(tail);
  ::close(fd);
  return ok ? written : 0;
}

struct Child {
  int status = -1;
  long maxRssKiB = 0;
};

// Runs the launcher in `dir` with its output going to `out`. The child only
// calls async-signal-safe functions between fork and exec.
Child launchIn(const std::string& dir, const std::string& out) {
  Child run;
  char* argv[] = {const_cast<char*>(VELMOR_BINARY), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(VELMOR_BINARY, argv, environ);
    ::_exit(127);
  }
  rusage usage{};
  int status = 0;
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.status = status;
  run.maxRssKiB = usage.ru_maxrss;
  return run;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What the reader may hold besides the names: its buffer, the launcher and
// the C library. ru_maxrss also counts what this test process held when it
// forked (a few MiB when the suite runs in one process).
constexpr long kPeakRssLimitKiB = 64 << 10;

TEST(ManifestLarge, GigabyteManifestIsReadInPieces) {
  // Over 2 GiB where a 32-bit off_t would refuse the file (EOVERFLOW);
  // 1 GiB elsewhere, where nothing changes at 2 GiB.
  constexpr std::size_t kSize = sizeof(void*) == 4 ? (std::size_t{9} << 28) : std::size_t{1} << 30;
  const Names expected{"gamma-\xC3\xA9", "delta", "epsilon"};
  TempDir dir;
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
  const std::uint64_t available = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  if (available < kSize + (std::uint64_t{64} << 20)) {
    GTEST_SKIP() << "needs " << (kSize >> 20) << " MiB free under " << dir.path() << ", which has "
                 << (available >> 20) << " MiB";
  }
  const std::string path = dir.file("manifest.json");
  ASSERT_EQ(writeHugeManifest(path, kSize), kSize);

  // The launcher reads ./manifest.json; its peak memory is the names and a
  // small constant, not the file.
  const std::string out = dir.file("console.txt");
  const Child run = launchIn(dir.path(), out);
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  const std::string printed = readAll(out);
  for (const std::string& name : expected) EXPECT_NE(printed.find(name), std::string::npos) << name;
  EXPECT_EQ(printed.find("alpha"), std::string::npos);
  std::cout << "launcher peak RSS " << run.maxRssKiB << " KiB for a " << (kSize >> 10)
            << " KiB manifest\n";
#if !VELMOR_SANITIZED  // shadow memory and redzones are no measure of the reader
  EXPECT_LT(run.maxRssKiB, kPeakRssLimitKiB);
#endif

  EXPECT_EQ(loadManifestFrom(path.c_str()), expected);
  std::filesystem::remove(path);
}

TEST(ManifestLarge, EndlessOrHugeJunkIsRejectedAtItsFirstByte) {
  // Reading stops at the first byte that cannot begin a document, so a
  // manifest that never ends, or is gigabytes of zeros, costs one buffer.
  struct Junk {
    const char* what;
    const char* device;  // linked to as manifest.json; null: a sparse file
  } const cases[] = {
      {"/dev/zero", "/dev/zero"},
      {"/dev/urandom", "/dev/urandom"},
      {"a 6 GiB sparse file", nullptr},
  };
  for (const Junk& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string manifest = dir.file("manifest.json");
    if (c.device != nullptr) {
      ASSERT_EQ(::symlink(c.device, manifest.c_str()), 0) << std::strerror(errno);
    } else {
      const int fd = ::open(manifest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      const bool sized = ::ftruncate(fd, off_t{6} << 30) == 0;
      const int error = errno;
      ::close(fd);
      // The last row, so a skip here leaves the others checked.
      if (!sized) GTEST_SKIP() << "no 6 GiB sparse file here: " << std::strerror(error);
    }
    const std::string out = dir.file("console.txt");
    const Child run = launchIn(dir.path(), out);
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
    EXPECT_EQ(WEXITSTATUS(run.status), 0);
    EXPECT_EQ(readAll(out), "Velmor Engine v3 is starting up...\nVelmor Engine is running...\n");
    std::cout << c.what << ": launcher peak RSS " << run.maxRssKiB << " KiB\n";
#if !VELMOR_SANITIZED
    EXPECT_LT(run.maxRssKiB, kPeakRssLimitKiB);
#endif
  }
}

}  // namespace
}  // namespace velmor
