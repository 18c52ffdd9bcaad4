// Runs the real launcher in a fresh directory with real programs under
// apps/bin/ and checks the exact bytes it writes to standard output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace velmor::test {
namespace {

constexpr std::string_view kIdle =
    "Velmor Engine v3 is starting up...\nVelmor Engine is running...\n";

std::string failure(const std::string& name, const std::string& text) {
  return "Error executing service " + name + ": " + text;
}

void expectCleanExit(const LaunchResult& result) {
  ASSERT_FALSE(result.timedOut) << result.output;
  ASSERT_TRUE(WIFEXITED(result.status)) << "wait status " << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
}

TEST(Launcher, ReportsEveryKindOfFailureInOrder) {
  Sandbox sandbox;
  for (const char* name : {"exit0", "exit3", "exit127", "signal9", "signal15", "signal2", "signal6",
                           "signal11", "signal40", "sleep200", "sub/exit4"}) {
    sandbox.addService(name);
  }
  sandbox.addFile("noshebang", "echo hello\n");
  sandbox.addFile("script", "#!/bin/sh\nexit 5\n");
  sandbox.addFile("unexecutable", "#!/bin/sh\nexit 0\n", 0644);
  const std::string kLongName(300, 'n');
  const std::vector<std::string> names = {
      "exit0",   "exit3",     "missing",  "signal9",      "signal15",  "signal2",
      "signal6", "signal11",  "signal40", "sleep200",     "noshebang", "script",
      "",        "sub/exit4", "exit127",  "unexecutable", "exit3",     kLongName};
  sandbox.writeManifest(manifestOf(names));

  const LaunchResult result = launch(sandbox);
  expectCleanExit(result);
  EXPECT_EQ(checkConsole(
                result.output, names,
                {
                    failure("exit3", "exit status 3"),
                    failure("missing", "fork/exec ./apps/bin/missing: no such file or directory"),
                    failure("signal9", "signal: killed"),
                    failure("signal15", "signal: terminated"),
                    failure("signal2", "signal: interrupt"),
                    failure("signal6", "signal: abort trap"),
                    failure("signal11", "signal: segmentation fault"),
                    failure("signal40", "signal: signal 40"),
                    failure("noshebang", "fork/exec ./apps/bin/noshebang: exec format error"),
                    failure("script", "exit status 5"),
                    failure("", "fork/exec ./apps/bin/: permission denied"),
                    failure("sub/exit4", "exit status 4"),
                    failure("exit127", "exit status 127"),
                    failure("unexecutable", "fork/exec ./apps/bin/unexecutable: permission denied"),
                    failure("exit3", "exit status 3"),
                    failure(kLongName,
                            "fork/exec ./apps/bin/" + kLongName + ": file name too long"),
                }),
            "")
      << result.output;
}

TEST(Launcher, PrintsOnlyTheBannersWhenThereIsNothingToRun) {
  const struct {
    const char* what;
    std::optional<std::string> manifest;
  } cases[] = {
      {"no manifest", std::nullopt},
      {"empty file", ""},
      {"malformed", "{\"services\": [\"exit3\",]}"},
      {"empty list", "{\"services\": []}"},
      {"null list", "{\"services\": null}"},
      {"not an object", "[\"exit3\"]"},
      {"string instead of list", "{\"services\": \"exit3\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    sandbox.addService("exit3");
    if (c.manifest) {
      sandbox.writeManifest(*c.manifest);
    }
    const LaunchResult result = launch(sandbox);
    expectCleanExit(result);
    EXPECT_EQ(result.output, kIdle);
  }
}

TEST(Launcher, WritesExactBytesForOneFailingService) {
  Sandbox sandbox;
  sandbox.addService("exit3");
  sandbox.writeManifest(R"({"services": ["exit3"], "other": {"x": [1, 2e5]}})");
  const LaunchResult result = launch(sandbox);
  expectCleanExit(result);
  // The program may end before or after the running line is written.
  const std::string announced =
      "Velmor Engine v3 is starting up...\n"
      "Starting service: exit3\n";
  const std::string running = "Velmor Engine is running...\n";
  const std::string failed = "Error executing service exit3: exit status 3\n";
  EXPECT_TRUE(result.output == announced + running + failed ||
              result.output == announced + failed + running)
      << result.output;
}

TEST(Launcher, ServiceStartsWithACleanProcessState) {
  Sandbox sandbox;
  sandbox.addService("record");
  sandbox.writeManifest(manifestOf({"record"}));
  LaunchOptions options;
  options.environment = {"FIRST=1", "DUP=first", "DUP=second", "NOEQUALS", "NOEQUALS", "Z="};
  options.blockedSignals = {SIGUSR1, SIGTERM};
  options.leakDescriptor = true;

  const LaunchResult result = launch(sandbox, options);
  expectCleanExit(result);
  const auto report = sandbox.readOut("record.txt");
  ASSERT_TRUE(report) << result.output;
  EXPECT_EQ(*report,
            "argc 1\n"
            "argv ./apps/bin/record\n"
            "env FIRST=1\n"
            "env DUP=first\n"
            "env NOEQUALS\n"
            "env Z=\n"
            "fds 0 1 2 \n"
            "blocked 0\n"
            "stdin-eof yes\n"
            "fd1 /dev/null\n"
            "fd2 /dev/null\n");
}

TEST(Launcher, KeepsServiceOutputOffTheConsole) {
  Sandbox sandbox;
  sandbox.addService("chatter");
  sandbox.writeManifest(manifestOf({"chatter", "chatter"}));
  const LaunchResult result = launch(sandbox);
  expectCleanExit(result);
  EXPECT_EQ(result.output,
            "Velmor Engine v3 is starting up...\n"
            "Starting service: chatter\n"
            "Starting service: chatter\n"
            "Velmor Engine is running...\n");
}

TEST(Launcher, NeverRunsTheProgramANulByteWouldCutTheNameTo) {
  Sandbox sandbox;
  sandbox.addService("record");
  sandbox.writeManifest(R"({"services": ["record\u0000x"]})");
  const LaunchResult result = launch(sandbox);
  expectCleanExit(result);
  const std::string name("record\0x", 8);
  EXPECT_EQ(checkConsole(result.output, {name},
                         {failure(name, "fork/exec ./apps/bin/" + name + ": invalid argument")}),
            "")
      << result.output;
  EXPECT_FALSE(sandbox.readOut("record.txt"));
}

TEST(Launcher, WaitsForTheLastProgramToEnd) {
  Sandbox sandbox;
  sandbox.addService("sleep400");
  sandbox.addService("exit0");
  sandbox.writeManifest(manifestOf({"sleep400", "exit0"}));
  const auto started = std::chrono::steady_clock::now();
  const LaunchResult result = launch(sandbox);
  const auto took = std::chrono::steady_clock::now() - started;
  expectCleanExit(result);
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_EQ(checkConsole(result.output, {"sleep400", "exit0"}, {}), "") << result.output;
}

TEST(Launcher, ReportsEachRunOfARepeatedName) {
  Sandbox sandbox;
  sandbox.addService("exit7");
  const std::vector<std::string> names(50, "exit7");
  sandbox.writeManifest(manifestOf(names));
  const LaunchResult result = launch(sandbox);
  expectCleanExit(result);
  EXPECT_EQ(checkConsole(result.output, names,
                         std::vector<std::string>(50, failure("exit7", "exit status 7"))),
            "")
      << result.output;
}

TEST(Launcher, ManyConcurrentRunsAllReported) {
  Sandbox sandbox;
  std::vector<std::string> names;
  std::vector<std::string> failures;
  for (int i = 0; i < 600; ++i) {
    const std::string name = (i % 3 == 0   ? "exit" + std::to_string(1 + i % 200)
                              : i % 3 == 1 ? "sleep" + std::to_string(i % 50)
                                           : "missing" + std::to_string(i));
    if (i % 3 == 0) {
      failures.push_back(failure(name, "exit status " + std::to_string(1 + i % 200)));
      sandbox.addService(name);
    } else if (i % 3 == 1) {
      sandbox.addService(name);
    } else {
      failures.push_back(
          failure(name, "fork/exec ./apps/bin/" + name + ": no such file or directory"));
    }
    names.push_back(name);
  }
  sandbox.writeManifest(manifestOf(names));
  const LaunchResult result = launch(sandbox);
  expectCleanExit(result);
  EXPECT_EQ(checkConsole(result.output, names, failures), "");
}

}  // namespace
}  // namespace velmor::test
