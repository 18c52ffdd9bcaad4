#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "environment.h"
#include "expected_lines.h"
#include "kernel_sigaction.h"
#include "temp_dir.h"

namespace velmor::test {

/// A fresh working directory for one launcher run: manifest.json, apps/bin/
/// and out/ (where helper services leave their reports). Removed on
/// destruction.
class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  std::string dir() const { return dir_.path().string(); }
  std::string path(std::string_view relative) const;

  void writeManifest(std::string_view json) const;
  /// Installs the multi-call test service under apps/bin/`name`: a hard
  /// link to the built program, or, where the build tree is on another file
  /// system, to one copy of it kept in the sandbox (a small $TMPDIR holds
  /// one copy, not one per name).
  void addService(std::string_view name) const;
  /// Installs the test service under every name in `names` and writes the
  /// manifest that lists them.
  void listServices(const std::vector<std::string>& names) const;
  /// Installs the program at `program` under apps/bin/`name` the same way.
  void addProgram(std::string_view name, const std::string& program) const;
  /// Writes an executable (or not, by `mode`) file under apps/bin/.
  void addFile(std::string_view name, std::string_view content, mode_t mode = 0755) const;
  std::optional<std::string> readOut(std::string_view file) const;
  /// Waits until `file` appears under out/ with a whole line, or gives up
  /// after `limit`.
  [[nodiscard]] bool awaitOut(std::string_view file,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  /// Prepares a run as `uid`: the sandbox becomes traversable, out/ becomes
  /// theirs, and the launcher is placed inside, since the build tree may sit
  /// where that user cannot reach. Nothing but out/ changes hands, so no
  /// file of the build tree becomes another user's to rewrite. Returns the
  /// launcher's path in the sandbox, or an empty string with `why` set when
  /// the user still cannot reach the sandbox (a $TMPDIR only root can
  /// traverse).
  std::string shareWith(uid_t uid, gid_t gid, std::string& why) const;

 private:
  void place(const std::string& program, const std::string& target) const;

  TempDir dir_{"velmor-e2e"};
};

/// In LaunchOptions.refusedCalls: pipe2, whatever its flags.
inline constexpr long kEveryPipe2 = -2;

enum class Output {
  Pipe,             ///< a pipe read promptly by the test
  SlowNonBlocking,  ///< a non-blocking pipe, read in small bites with pauses
  ClosedReader,     ///< a pipe whose reading end is closed before the launch
  File,             ///< a regular file, read after the launcher ends
  Closed,           ///< descriptor 1 closed
};

struct LaunchOptions {
  std::string binary = VELMOR_BINARY;
  Output output = Output::Pipe;
  std::vector<std::pair<int, rlim_t>> limits;  ///< soft and hard, set before exec
  std::optional<std::pair<uid_t, gid_t>> user;
  std::vector<int> ignoredSignals;
  std::vector<int> blockedSignals;
  std::optional<std::vector<std::string>> environment;
  bool leakDescriptor = false;  ///< leave an extra descriptor open, not close-on-exec
  int leakedDescriptor = 7;     ///< ... with this number
  /// With a value: the soft RLIMIT_NOFILE set last before exec, after the
  /// leaked descriptor is open, so that it may lie above the limit.
  std::optional<rlim_t> softDescriptorLimit;
  /// System calls refused to the launcher, each with its errno, by a
  /// seccomp filter, as old kernels and sandboxes refuse them (see
  /// canRefuseCalls). pipe2 is refused only with flags, as a kernel that
  /// lacks them does; kEveryPipe2 refuses it with or without (glibc makes
  /// pipe() of pipe2 without them), as a sandbox may.
  std::vector<std::pair<long, int>> refusedCalls;
  bool ownProcessGroup = false;  ///< start the launcher as leader of a new process group
  /// Start the launcher as process 1 of a new pid namespace, in a session of
  /// its own, as a container's entry point (needs root). Its pid outside is
  /// written to out/launcher.pid and given in LaunchResult.launcherPid; the
  /// status is then that of its parent, which exits with the launcher's
  /// status, or 128 + N after signal N. The whole namespace ends with that
  /// parent, and with the calling thread: a time-out leaves nothing behind.
  bool pidNamespace = false;
  /// With pidNamespace: the launcher stays in the process group of its
  /// parent, which is outside the namespace, as `unshare --pid --fork velmor`
  /// in a script leaves it (the group is a new one, holding nothing else).
  /// A signal sent to that group would end the parent.
  bool sharesGroupWithParent = false;
  /// With pidNamespace in a session of its own: the terminal at this path
  /// (a pty's slave) becomes the launcher's controlling terminal, with its
  /// group in the foreground.
  std::string controllingTerminal;
  /// Signals sent to the launcher's process just before its exec, blocked
  /// (added to blockedSignals): they are pending when it starts.
  std::vector<int> pendingSignals;
  /// The output pipe's capacity in bytes (Linux; 0 leaves the system's).
  int pipeCapacity = 0;
  /// Called with the launcher's pid (outside its namespace) once it has
  /// been started, before its output is read: the test acts on the launcher
  /// meanwhile. It must end by itself, within the time-out.
  std::function<void(pid_t launcher)> beforeReading;
  /// Start the launcher under a seccomp filter that refuses, with EPERM,
  /// every clone that would share its memory with a new process, as some
  /// sandboxes do (threads are still allowed). Linux on x86-64 and arm64.
  bool refuseSharedMemoryClone = false;
  /// With pidNamespace: the namespace's pid_max (0 leaves the kernel's).
  /// The namespace then gets a mount namespace and /proc of its own to set
  /// it through (needs a kernel that keeps pid_max per pid namespace).
  int pidMax = 0;
  /// Run last in the launcher's process, just before its exec (a sandbox of
  /// the test's own making); false fails the launch.
  std::function<bool()> beforeExec;
  /// Leave the launcher a child it never started, alive this long.
  std::chrono::milliseconds foreignChild{0};
  /// Leave the launcher a child it never started that has ended and waits
  /// to be reaped, made as the launcher's user (it counts against that
  /// user's process limit).
  bool endedForeignChild = false;
  /// Run the launcher in a pids cgroup of its own that holds at most this
  /// many tasks, its threads included (see canLimitPids).
  int pidsLimit = 0;
  /// With a pipe for output: called with what has been read so far, after
  /// each read and every few milliseconds meanwhile. While it returns true
  /// nothing more is read, so the launcher's writes block once the pipe is
  /// full: a console that pauses.
  std::function<bool(std::string_view output, pid_t launcher)> watch;
  std::chrono::milliseconds timeout{60000};
};

struct LaunchResult {
  std::string output;
  int status = -1;  ///< wait status of the launcher
  bool timedOut = false;
  long peakRssKiB = 0;
  /// CPU time the launcher used (with pidNamespace, its parent's too).
  long cpuMs = 0;
  pid_t pid = -1;
  /// The launcher's own pid: pid, or with pidNamespace the pid (outside)
  /// of the namespace's process 1, -1 when it was never started.
  pid_t launcherPid = -1;
};

/// Whether LaunchOptions.pidNamespace can be had here (root, Linux, a
/// kernel that allows it); `why` says why not.
bool canMakePidNamespace(std::string& why);

/// Whether LaunchOptions.pidMax can mount a /proc of the namespace's own
/// without it reaching the machine's mounts; `why` says why not.
bool canMountOwnProc(std::string& why);

/// Whether this kernel keeps pid_max per pid namespace (Linux 6.14 on), so
/// that LaunchOptions.pidMax can be set without touching the machine's.
bool pidMaxPerNamespace();

/// Whether LaunchOptions.pidsLimit can be had here (root, a pids cgroup
/// controller this process may make groups in); `why` says why not.
bool canLimitPids(std::string& why);

/// A user id that no process on this machine runs as, so that a process
/// limit the test sets counts the launcher's own processes and threads
/// alone. 0 when none is found.
uid_t unusedUid();

/// A descriptor number high above where tests lower the descriptor limits
/// to, and below the hard limit this process may raise its soft one to.
struct HighDescriptor {
  int number = -1;     ///< -1, with `why` set, where the hard limit leaves none
  rlim_t lowered = 0;  ///< the limits lowered below it (1024, or less)
};
HighDescriptor descriptorAboveLoweredLimits(std::string& why);

/// Runs the launcher binary in `sandbox` and collects its standard output.
LaunchResult launch(const Sandbox& sandbox, const LaunchOptions& options = {});

/// Whether this system can run the launcher with refuseSharedMemoryClone.
bool canRefuseSharedMemoryClone();

/// Whether this system can run the launcher with refusedCalls.
bool canRefuseCalls();

/// Refuses `calls` (number, errno) to the calling process from now on, as
/// LaunchOptions.refusedCalls does to the launcher; false where it cannot.
bool refuseCallsHere(const std::vector<std::pair<long, int>>& calls);

/// Whether the launcher's clones can be held for the test (a seccomp
/// listener: Linux 5.5 or later on x86-64 and arm64), in a child of ours.
bool canHoldStartsAtClone();

/// For LaunchOptions.beforeExec: every clone of the launcher that makes a
/// process (not a thread) waits in the kernel until the test lets it
/// through, with serveClones.
bool holdStartsAtClone();

/// Answers the clones on `listener` until no process under its filter is
/// left or `done`: threads pass at once; the first clone that makes a
/// process passes once `beforeFirst` has run.
void serveClones(int listener, const std::function<void()>& beforeFirst,
                 const std::atomic<bool>& done);

/// A system call of the launcher's (or of a process it started) held by
/// listenToCalls, as serveCalls shows it.
struct HeldCall {
  long number = 0;
  unsigned long long args[6] = {};
  pid_t pid = 0;       ///< the calling thread, as this process sees it
  pid_t launcher = 0;  ///< the launcher's process, where launchServingCalls serves
};

/// Whether listenToCalls can be had here (a seccomp listener: Linux 5.5 or
/// later on x86-64 and arm64), in a child of ours.
bool canListenToCalls();

/// For LaunchOptions.beforeExec: each of `calls` the launcher makes, and
/// the processes it starts, waits in the kernel until the test answers it
/// with serveCalls (after takeListener).
bool listenToCalls(const std::vector<long>& calls);

/// The listener of listenToCalls or holdStartsAtClone in the process
/// `launcher`, taken once it is there; -1 after `limit`.
int takeListener(pid_t launcher, std::chrono::milliseconds limit);

/// What serveCalls' `answer` returns to keep a call waiting in the kernel
/// until `released`.
inline constexpr int kKeepHeld = -1;

/// Answers the calls on `listener` until no process under its filter is
/// left or `done`: `answer` returns 0 to let a call run, the errno it fails
/// with, or kKeepHeld to let it run once `released` is set.
void serveCalls(int listener, const std::function<int(const HeldCall&)>& answer,
                const std::atomic<bool>& done, const std::atomic<bool>* released = nullptr);

/// Launches as launch() does, the listener that LaunchOptions.beforeExec
/// installed (listenToCalls, holdStartsAtClone) served by `answer` on a
/// thread of the test's own, and then runs `then` with the launcher's pid
/// (the test acting on it meanwhile), before its output is read. The
/// serving ends with the launch; calls kept held run once `released` is set.
LaunchResult launchServingCalls(const Sandbox& sandbox, LaunchOptions options,
                                const std::function<int(const HeldCall&)>& answer,
                                const std::function<void(pid_t launcher)>& then = {},
                                const std::atomic<bool>* released = nullptr);

/// Whether a clone held by holdStartsAtClone makes a process, not a thread.
bool makesProcess(const HeldCall& call);

/// The string argument `index` of a held call (such as execve's path), read
/// from the caller's memory; empty where it cannot be read.
std::string stringArgument(const HeldCall& call, int index);

/// For a launcher under a seccomp filter: in a sanitized build,
/// LeakSanitizer's exit-time check clones a memory-sharing tracer, which
/// such a filter may refuse too, so it is turned off.
void allowForSanitizerUnderFilter(LaunchOptions& options);

/// Fails the test unless the launcher ended by itself with status 0.
void expectCleanExit(const LaunchResult& result);

/// Splits output into lines (without line feeds); a final piece without a
/// line feed is returned with a trailing "<torn>" marker.
std::vector<std::string> lines(std::string_view output);

/// Checks the console's ordering rules against the list of names: banner
/// first, announcements in list order, the running line after the last
/// announcement, and every failure line after its own service's
/// announcement. `failures` are the expected failure lines in any order.
/// Returns an empty string on success, or what went wrong.
std::string checkConsole(std::string_view output, const std::vector<std::string>& names,
                         const std::vector<std::string>& failures);

/// `count` names "STEM-0", "STEM-1", ...
std::vector<std::string> numbered(const std::string& stem, int count);

/// The JSON manifest listing `names` (escaped as needed).
std::string manifestOf(const std::vector<std::string>& names);

}  // namespace velmor::test
