// The launcher filling a small pid space with services that end at once.
// It needs the machine's CPUs to itself, or live children waiting for a CPU
// fill the space as well: CTest runs it alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.h"
#include "emulation.h"

namespace velmor::test {
namespace {

TEST(Faults, ItsOwnZombiesNeverUseUpASmallPidSpace) {
  std::string why;
  if (!canMakePidNamespace(why)) GTEST_SKIP() << why;
  if (!pidMaxPerNamespace()) GTEST_SKIP() << "this kernel keeps one pid_max for the whole machine";
  if (!canMountOwnProc(why)) GTEST_SKIP() << why;
  if (underEmulation()) {
    GTEST_SKIP() << "under " << emulator()
                 << ": qemu-user aborts when a full pid space keeps it from creating a thread";
  }
  Sandbox sandbox;
  sandbox.addProgram("exit0", VELMOR_TEST_EXIT_STATUS);
  // Five services per pid. Under a sanitizer the starts outrun the CPUs
  // their children need to end, and live children are a real limit: the
  // space then holds thousands of them.
  const int pids = VELMOR_SANITIZED ? 5000 : 1000;
  const std::vector<std::string> names(static_cast<std::size_t>(pids) * 5, "exit0");
  sandbox.writeManifest(manifestOf(names));
  LaunchOptions options;
  options.pidNamespace = true;
  options.pidMax = pids;
  const LaunchResult result = launch(sandbox, options);
  expectCleanExit(result);
  EXPECT_EQ(checkConsole(result.output, names, {}), "");
}

}  // namespace
}  // namespace velmor::test
