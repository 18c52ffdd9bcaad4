#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "manifest.h"
#include "temp_dir.h"

extern char** environ;

namespace velmor {
namespace {

using Names = std::vector<std::string>;

using test::TempDir;
using test::writeFile;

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
  writeFile(path, cases[0].doc);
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

// The launcher's peak memory. An exec'd process's ru_maxrss starts from the
// high-water mark of the memory it replaced, and a child forked from this
// test holds a copy of the whole test process: its figure would be this
// test's, whatever the launcher did. So the launcher is started from a fresh
// and small process: this program run again with kProbe set, which before
// main starts the launcher where it stands, waits for it, writes its
// ru_maxrss to out/launcher-rss and exits as the launcher did.
constexpr char kProbe[] = "VELMOR_LAUNCHER_RSS_PROBE";

[[noreturn]] void probeLauncher() {
  ::unsetenv(kProbe);
  const pid_t pid = ::fork();
  if (pid < 0) ::_exit(125);
  if (pid == 0) {
#if defined(__linux__)
    // A probe killed at the test's time-out takes the launcher with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    char* argv[] = {const_cast<char*>(VELMOR_BINARY), nullptr};
    ::execve(VELMOR_BINARY, argv, environ);
    ::_exit(127);
  }
  rusage usage{};
  int status = 0;
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  char line[32];
  const int length = std::snprintf(line, sizeof line, "%ld\n", usage.ru_maxrss);
  const int fd = ::open("out/launcher-rss", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, line, static_cast<std::size_t>(length)) != length) ::_exit(125);
  ::close(fd);
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
}

[[maybe_unused]] const bool kIsProbe = [] {
  if (std::getenv(kProbe) != nullptr) probeLauncher();
  return false;
}();

struct LauncherRun {
  test::LaunchResult result;
  long peakRssKiB = 0;
  bool ownPeak = false;  // false: the figure also counts this test process
};

// Runs the launcher in `sandbox` through the probe, or directly where this
// program cannot find its own file (no /proc).
LauncherRun runLauncher(const test::Sandbox& sandbox, std::chrono::milliseconds timeout) {
  LauncherRun run;
  test::LaunchOptions options;
  options.timeout = timeout;
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    options.binary = self.string();
    std::vector<std::string> environment{std::string(kProbe) + "=1"};
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    options.environment = std::move(environment);
  }
  run.result = test::launch(sandbox, options);
  run.peakRssKiB = run.result.peakRssKiB;
  if (!error) {
    const std::optional<std::string> figure = sandbox.readOut("launcher-rss");
    if (figure) {
      run.ownPeak = true;
      run.peakRssKiB = std::atol(figure->c_str());
    } else {
      ADD_FAILURE() << "the probe left no figure in out/launcher-rss";
    }
  }
  return run;
}

void printPeak(const std::string& what, const LauncherRun& run) {
  std::cout << what << ": launcher peak RSS " << run.peakRssKiB << " KiB"
            << (run.ownPeak ? "" : " (with this test process's, no /proc/self/exe here)") << "\n";
}

// What the reader may hold besides the names: its buffer, the launcher and
// the C library.
constexpr long kPeakRssLimitKiB = 64 << 10;

TEST(ManifestLarge, GigabyteManifestIsReadInPieces) {
  // Over 2 GiB where a 32-bit off_t would refuse the file (EOVERFLOW);
  // 1 GiB elsewhere, where nothing changes at 2 GiB.
  constexpr std::size_t kSize = sizeof(void*) == 4 ? (std::size_t{9} << 28) : std::size_t{1} << 30;
  const Names expected{"gamma-\xC3\xA9", "delta", "epsilon"};
  const test::Sandbox sandbox;
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(sandbox.dir().c_str(), &fs), 0);
  const std::uint64_t available = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  if (available < kSize + (std::uint64_t{64} << 20)) {
    GTEST_SKIP() << "needs " << (kSize >> 20) << " MiB free under " << sandbox.dir()
                 << ", which has " << (available >> 20) << " MiB";
  }
  const std::string path = sandbox.path("manifest.json");
  ASSERT_EQ(writeHugeManifest(path, kSize), kSize);

  // The launcher reads ./manifest.json; its peak memory is the names and a
  // small constant, not the file.
  const LauncherRun run = runLauncher(sandbox, std::chrono::minutes(5));
  test::expectCleanExit(run.result);
  for (const std::string& name : expected) {
    EXPECT_NE(run.result.output.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(run.result.output.find("alpha"), std::string::npos);
  printPeak("a " + std::to_string(kSize >> 10) + " KiB manifest", run);
#if !VELMOR_SANITIZED  // shadow memory and redzones are no measure of the reader
  EXPECT_LT(run.peakRssKiB, kPeakRssLimitKiB);
#endif

  EXPECT_EQ(loadManifestFrom(path.c_str()), expected);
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
    const test::Sandbox sandbox;
    const std::string manifest = sandbox.path("manifest.json");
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
    const LauncherRun run = runLauncher(sandbox, std::chrono::minutes(1));
    test::expectCleanExit(run.result);
    EXPECT_EQ(run.result.output, test::kIdle);
    printPeak(c.what, run);
#if !VELMOR_SANITIZED
    EXPECT_LT(run.peakRssKiB, kPeakRssLimitKiB);
#endif
  }
}

}  // namespace
}  // namespace velmor
