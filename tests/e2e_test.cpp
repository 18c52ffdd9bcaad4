// Runs the real launcher in a fresh directory with real programs under
// apps/bin/ and checks the exact bytes it writes to standard output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "emulation.h"
#include "platform_texts.h"

namespace velmor::test {
namespace {

// Eighteen names are listed and sixteen failure lines expected: exit0 and sleep200 end with status
// 0 and must add none, while exit3 is installed once but listed twice, so its line is due twice.
// "missing" is deliberately never installed.
TEST(Launcher, ReportsEveryKindOfFailureInOrder) {
  Sandbox sandbox;
  // The installed service is one multi-call program, so the name alone selects the behaviour.
  // exit127 checks that a program's own status 127 is told apart from a failed start, and
  // sub/exit4 that a name may lead into a subdirectory.
  for (const char* name : {"exit0", "exit3", "exit127", "signal9", "signal15", "signal2", "signal6",
                           "signal11", "signal40", "sleep200", "sub/exit4"}) {
    sandbox.addService(name);
  }
  // Executable, but without a "#!" line, so the kernel refuses it with ENOEXEC. The expected "exec
  // format error" also shows that the launcher must not fall back to a shell, as execvp does.
  sandbox.addFile("noshebang", "echo hello\n");
  sandbox.addFile("script", "#!/bin/sh\nexit 5\n");
  // Mode 0644 has no execute bit at all, so execve gives EACCES even when the tests run as root.
  sandbox.addFile("unexecutable", "#!/bin/sh\nexit 0\n", 0644);
  // 300 bytes exceed the 255 that Linux file systems commonly allow for one path component, which
  // gives ENAMETOOLONG rather than "no such file".
  const std::string kLongName(300, 'n');
  const std::vector<std::string> names = {
      "exit0",   "exit3",     "missing",  "signal9",      "signal15",  "signal2",
      "signal6", "signal11",  "signal40", "sleep200",     "noshebang", "script",
      "",        "sub/exit4", "exit127",  "unexecutable", "exit3",     kLongName};
  sandbox.writeManifest(manifestOf(names));

  const LaunchResult result = launch(sandbox);
  // The launcher's own status must be 0 even though most of its services failed: service failures
  // show only in the output.
  expectCleanExit(result);
  // The failures may be given in any order, because services end in any order. The empty name
  // resolves to the apps/bin/ directory itself, and executing a directory is EACCES, hence its
  // "permission denied".
  EXPECT_EQ(checkConsole(result.output, names,
                         {
                             failure("exit3", "exit status 3"),
                             startFailure("missing", "no such file or directory"),
                             failure("signal9", "signal: killed"),
                             failure("signal15", "signal: terminated"),
                             failure("signal2", "signal: interrupt"),
                             failure("signal6", "signal: abort trap"),
                             failure("signal11", "signal: segmentation fault"),
                             failure("signal40", "signal: " + systemSignalText(40)),
                             startFailure("noshebang", "exec format error"),
                             failure("script", "exit status 5"),
                             startFailure("", "permission denied"),
                             failure("sub/exit4", "exit status 4"),
                             failure("exit127", "exit status 127"),
                             startFailure("unexecutable", "permission denied"),
                             failure("exit3", "exit status 3"),
                             startFailure(kLongName, systemErrorText(ENAMETOOLONG)),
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
    // exit3 is installed in every case, so a launcher that salvaged the name from a broken or
    // mistyped manifest would run it and print a failure line, and the comparison with kIdle would
    // fail.
    sandbox.addService("exit3");
    // nullopt leaves the sandbox with no manifest.json, which is a different case from the empty
    // file that "" writes.
    if (c.manifest) {
      sandbox.writeManifest(*c.manifest);
    }
    const LaunchResult result = launch(sandbox);
    expectCleanExit(result);
    EXPECT_EQ(result.output, kIdle);
  }
}

// Runs whose whole output is known up to the order the rules allow: every
// line is compared, and the ordering rules are checked.
TEST(Launcher, WritesExactlyTheExpectedLines) {
  // `programs` is what gets installed and `names` what is expected on the console. They differ for
  // repeated names: the exit7 case installs one program, lists it 50 times and expects 50 failure
  // lines, so a launcher that merged equal names would fail.
  const struct {
    const char* what;
    std::string manifest;
    std::vector<std::string> programs;
    std::function<void(LaunchOptions&)> setup;
    std::vector<std::string> names;
    std::vector<std::string> failures;
  } cases[] = {
      {"one failing service among ignored members",
       R"({"services": ["exit3"], "other": {"x": [1, 2e5]}})",
       {"exit3"},
       {},
       {"exit3"},
       {failure("exit3", "exit status 3")}},
      {"service output stays off the console",
       manifestOf({"chatter", "chatter"}),
       {"chatter"},
       {},
       {"chatter", "chatter"},
       {}},
      {"each run of a repeated name is reported",
       manifestOf(std::vector<std::string>(50, "exit7")),
       {"exit7"},
       {},
       std::vector<std::string>(50, "exit7"),
       std::vector<std::string>(50, failure("exit7", "exit status 7"))},
      {"an inherited ignored SIGCHLD hides no exit status",
       manifestOf({"exit3", "exit0"}),
       {"exit3", "exit0"},
       [](LaunchOptions& options) { options.ignoredSignals = {SIGCHLD}; },
       {"exit3", "exit0"},
       {failure("exit3", "exit status 3")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    for (const std::string& program : c.programs) sandbox.addService(program);
    sandbox.writeManifest(c.manifest);
    LaunchOptions options;
    // An empty `setup` must be skipped, since calling an empty std::function throws. The SIGCHLD
    // case needs it: an ignored SIGCHLD survives exec, and while it is ignored the kernel discards
    // the status of ended children, so exit3 could not be reported.
    if (c.setup) c.setup(options);
    const LaunchResult result = launch(sandbox, options);
    expectCleanExit(result);
    EXPECT_EQ(checkConsole(result.output, c.names, c.failures), "") << result.output;
  }
}

// The launcher is started with a leaked descriptor, blocked signals, ignored signals and an odd
// environment. The "record" service writes down what reached it, and that report is compared as a
// whole, line order included.
TEST(Launcher, ServiceStartsWithACleanProcessState) {
  // qemu-user rebuilds the environment, keeping the last of repeated
  // variables and dropping entries without '=', and shows its guest no
  // inherited "ignore": under it, the rest of the report is still checked.
  const auto comparable = [](std::string report) {
    if (!underEmulation()) return report;
    std::string kept;
    for (const std::string& line : lines(report)) {
      // lines() strips the line feeds, so each kept line gets its own back. A report cut off in
      // mid-line still differs, because lines() marks the torn piece.
      if (!line.starts_with("env ") && !line.starts_with("ignored")) kept += line + "\n";
    }
    return kept;
  };
  if (underEmulation()) {
    std::cout << "environment not compared under " << emulator() << ": qemu-user rebuilds it\n";
  }
  const struct {
    const char* what;
    std::vector<int> ignoredByCaller;
    const char* ignoredInService;
  } cases[] = {
      // The launcher ignores SIGXFSZ for itself only.
      {"nothing ignored", {}, "ignored\n"},
      {"what the caller ignored stays ignored", {SIGPIPE, SIGXFSZ}, "ignored 13 25\n"},
      // The launcher needs SIGCHLD at its default; the services get the
      // "ignore" back.
      {"an ignored SIGCHLD is given back", {SIGCHLD}, "ignored 17\n"},
      // glibc keeps 32 and 33 for itself, and takes them over with the
      // launcher's first thread.
      {"signals the C library keeps for itself arrive as given", {33, 40}, "ignored 33 40\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Size and first element together pick out the {33, 40} case: {SIGPIPE, SIGXFSZ} also has two
    // entries. Reordering that list would defeat this check and the one for emulation below.
    if (!kernel::kSigactionKnown && c.ignoredByCaller.size() == 2 && c.ignoredByCaller[0] == 33) {
      std::cout << c.what << ": not tried: the kernel's struct sigaction is not known here\n";
      continue;
    }
    if (underEmulation() && c.ignoredByCaller.size() == 2 && c.ignoredByCaller[0] == 33) {
      std::cout << c.what << ": not tried under " << emulator()
                << ", which keeps real-time signals of its own\n";
      continue;
    }
    // A new sandbox for each case, so that the record.txt read below can only come from this
    // case's run.
    Sandbox sandbox;
    sandbox.addService("record");
    sandbox.writeManifest(manifestOf({"record"}));
    LaunchOptions options;
    // Entries without '=' define nothing: passed on as they are, and they
    // hide no later definition.
    options.environment = {"FIRST=1",    "NOEQ",   "DUP=first", "=x",
                           "DUP=second", "NOEQ=3", "NOEQ",      "Z="};
    if (underEmulation()) {
      // What the emulator needs to load the services, such as its library
      // prefix.
      for (char** entry = environ; *entry != nullptr; ++entry) {
        // These entries need no place in `carried`: under emulation, comparable() drops the "env "
        // lines from both sides.
        if (std::string_view(*entry).starts_with("QEMU_"))
          options.environment->emplace_back(*entry);
      }
    }
    // A coverage build's data settings (tests/coverage.sh), passed on like
    // the rest, so that this launcher's counters are kept with the others.
    std::string carried;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string_view(*entry).starts_with("GCOV_")) {
        options.environment->emplace_back(*entry);
        // Collected in the order the entries are appended, after "Z=", which is where the expected
        // report inserts them.
        carried += "env " + std::string(*entry) + "\n";
      }
    }
    options.blockedSignals = {SIGUSR1, SIGTERM};
    options.ignoredSignals = c.ignoredByCaller;
    options.leakDescriptor = true;

    const LaunchResult result = launch(sandbox, options);
    expectCleanExit(result);
    const auto report = sandbox.readOut("record.txt");
    // Must be an ASSERT: the report is dereferenced next, and a failure here ends the whole test,
    // later cases included.
    ASSERT_TRUE(report) << result.output;
    // Of the two DUP definitions only the first arrives, while both bare NOEQ entries and "=x"
    // pass through. "fds 0 1 2" shows the leaked descriptor 7 closed, and "blocked 0" the mask of
    // SIGUSR1 and SIGTERM cleared.
    EXPECT_EQ(comparable(*report), comparable(std::string("argc 1\n"
                                                          "argv ./apps/bin/record\n"
                                                          "env FIRST=1\n"
                                                          "env NOEQ\n"
                                                          "env DUP=first\n"
                                                          "env =x\n"
                                                          "env NOEQ=3\n"
                                                          "env NOEQ\n"
                                                          "env Z=\n") +
                                              carried +
                                              "fds 0 1 2 \n"
                                              "blocked 0\n" +
                                              c.ignoredInService +
                                              "stdin-eof yes\n"
                                              "fd1 /dev/null\n"
                                              "fd2 /dev/null\n"));
  }
}

TEST(Launcher, NeverRunsTheProgramANulByteWouldCutTheNameTo) {
  Sandbox sandbox;
  sandbox.addService("record");
  // In a raw string the escape reaches the launcher's JSON parser as written, and the parser turns
  // it into a NUL byte inside the name.
  sandbox.writeManifest(R"({"services": ["record\u0000x"]})");
  const LaunchResult result = launch(sandbox);
  expectCleanExit(result);
  // The length is needed: 6 letters, the NUL and "x" make 8 bytes, and without it the string would
  // end at "record".
  const std::string name("record\0x", 8);
  EXPECT_EQ(checkConsole(result.output, {name}, {startFailure(name, systemErrorText(EINVAL))}), "")
      << result.output;
  // A C string path would stop at the NUL and start the installed "record", which would leave this
  // file behind.
  EXPECT_FALSE(sandbox.readOut("record.txt"));
}

TEST(Launcher, WaitsForTheLastProgramToEnd) {
  Sandbox sandbox;
  // The slow service is listed first, so a launcher that waited only for the last one listed, or
  // for the first to end, would be caught.
  sandbox.addService("sleep400");
  sandbox.addService("exit0");
  sandbox.writeManifest(manifestOf({"sleep400", "exit0"}));
  const auto started = std::chrono::steady_clock::now();
  const LaunchResult result = launch(sandbox);
  const auto took = std::chrono::steady_clock::now() - started;
  expectCleanExit(result);
  // Only a lower bound is checked, and the clock starts before the launch, so a slow machine
  // cannot fail it.
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_EQ(checkConsole(result.output, {"sleep400", "exit0"}, {}), "") << result.output;
}

TEST(Launcher, ManyConcurrentRunsAllReported) {
  Sandbox sandbox;
  std::vector<std::string> names;
  std::vector<std::string> failures;
  // Yields 200 names of each kind. Status 1 + i % 200 stays within 1 to 200, so it is never a
  // success and fits an exit status: i = 399 gives exit200, i = 201 gives exit2. The exit names
  // are all distinct, but each sleep name comes up four times, as sleep1 does for i = 1, 151, 301
  // and 451.
  for (int i = 0; i < 600; ++i) {
    const std::string name = (i % 3 == 0   ? "exit" + std::to_string(1 + i % 200)
                              : i % 3 == 1 ? "sleep" + std::to_string(i % 50)
                                           : "missing" + std::to_string(i));
    if (i % 3 == 0) {
      failures.push_back(failure(name, "exit status " + std::to_string(1 + i % 200)));
      sandbox.addService(name);
    } else if (i % 3 == 1) {
      // Runs again for a sleep name that is already installed, so addService has to accept
      // repeats.
      sandbox.addService(name);
    } else {
      failures.push_back(startFailure(name, "no such file or directory"));
    }
    // Every name is added, whatever its kind, and in manifest order, because checkConsole expects
    // the announcements in that order.
    names.push_back(name);
  }
  sandbox.writeManifest(manifestOf(names));
  const LaunchResult result = launch(sandbox);
  expectCleanExit(result);
  EXPECT_EQ(checkConsole(result.output, names, failures), "");
}

}  // namespace
}  // namespace velmor::test
