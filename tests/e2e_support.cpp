#include "e2e_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "emulation.h"

namespace fs = std::filesystem;

namespace velmor::test {
namespace {

[[noreturn]] void childFail(const char* what) {
  std::fprintf(stderr, "launch setup failed: %s: %s\n", what, std::strerror(errno));
  _exit(126);
}

#if defined(__linux__)
// In a fresh mount namespace: keeps a /proc mounted next from propagating
// back to the machine's. The root is made private; in a chroot whose root
// is not a mount point that is refused (EINVAL), and the /proc mount is made
// private instead, so that the new one stacks on a private parent.
bool keepProcMountsPrivate() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
  return errno == EINVAL && mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
#endif

// Closes every descriptor from 3 up, in a child about to exec.
void closeFrom3() {
#if defined(__linux__) && defined(SYS_close_range)
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  const long limit = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd) close(fd);
}

// The call numbers and flags (the low word of each argument) are read the
// same way on these little-endian machines.
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__i386__))
#define VELMOR_CAN_FILTER_CALLS 1
#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = AUDIT_ARCH_I386;
#endif

// Installs on the calling process a seccomp filter of `body`, which starts
// with the call's number loaded (calls of another architecture pass), and
// returns the filter's listener with SECCOMP_FILTER_FLAG_NEW_LISTENER in
// `flags`: -1 when it cannot, 0 for a filter without one.
long installFilter(std::vector<sock_filter> body, unsigned flags = 0) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  program.insert(program.end(), body.begin(), body.end());
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, &filter);
}
#else
#define VELMOR_CAN_FILTER_CALLS 0
#endif

#if VELMOR_CAN_FILTER_CALLS && !defined(__i386__)
#define VELMOR_CAN_FILTER_CLONE 1
// Refuses clone(CLONE_VM) without CLONE_THREAD with EPERM: a process that
// would share our memory, as a vfork-style start makes. Threads (clone3 or
// clone with CLONE_THREAD) and fork pass.
bool refuseSharedMemoryClone() {
  return installFilter({
             BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
             BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
             // The flags' low word (both targets are little-endian).
             BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
             BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 2, 0),
             BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1),
             BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
             BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
         }) == 0;
}

#else
#define VELMOR_CAN_FILTER_CLONE 0
bool refuseSharedMemoryClone() {
  errno = ENOSYS;
  return false;
}
#endif

#if VELMOR_CAN_FILTER_CALLS
// Refuses each of `calls` (number, errno); pipe2 only with flags.
bool refuseCalls(const std::vector<std::pair<long, int>>& calls) {
  std::vector<sock_filter> program;
  std::optional<int> pipe2Error;
  for (auto [number, error] : calls) {
    if (number == __NR_pipe2) {
      pipe2Error = error;
      continue;
    }
    if (number == kEveryPipe2) number = __NR_pipe2;
    const auto refusal = SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA);
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, refusal));
  }
  if (pipe2Error) {
    const auto refusal =
        SECCOMP_RET_ERRNO | (static_cast<unsigned>(*pipe2Error) & SECCOMP_RET_DATA);
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pipe2, 0, 3));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, refusal));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return installFilter(std::move(program)) == 0;
}
#else
bool refuseCalls(const std::vector<std::pair<long, int>>& /*calls*/) {
  errno = ENOSYS;
  return false;
}
#endif

// Ignores `sig`, also one the C library keeps for itself and will not set
// (glibc's 32 and 33): a launcher may be given those ignored too.
bool ignoreSignal(int sig) {
  if (signal(sig, SIG_IGN) != SIG_ERR) return true;
  return kernel::setDisposition(sig, SIG_IGN) == 0;
}

void copyExecutable(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
}

// Whether `uid` can reach `path`, asked of the system as that user.
bool reachableBy(uid_t uid, gid_t gid, const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    _exit(access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#if defined(__linux__)
// Where this process may make pids cgroups: its own group in the pids
// hierarchy (cgroup v1) or in the unified one (v2). Empty when neither has
// a pids controller.
std::string pidsCgroupParent() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  std::string unified;
  while (std::getline(self, line)) {
    // hierarchy-id:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) {
      if (name == "pids" && access(("/sys/fs/cgroup/pids" + path).c_str(), W_OK) == 0) {
        return "/sys/fs/cgroup/pids" + path;
      }
    }
    if (line.starts_with("0::")) unified = path;
  }
  for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    const std::string dir = mount + (unified == "/" ? std::string() : unified);
    std::ifstream available(dir + "/cgroup.controllers");
    std::string list;
    std::getline(available, list);
    if ((" " + list + " ").find(" pids ") != std::string::npos) return dir;
  }
  return {};
}
#endif

// A pids cgroup of its own for one launch, removed once it is empty.
class PidsCgroup {
 public:
  explicit PidsCgroup(int limit) {
    if (limit <= 0) return;
#if defined(__linux__)
    static int made = 0;
    const std::string parent = pidsCgroupParent();
    if (parent.empty()) throw std::runtime_error("no pids cgroup controller");
    dir_ = parent + "/velmor-test-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    if (mkdir(dir_.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + dir_);
    if (access((dir_ + "/pids.max").c_str(), W_OK) != 0) {
      // cgroup v2: the controller must be enabled for the parent's children.
      writeFile(parent + "/cgroup.subtree_control", "+pids");
    }
    writeFile(dir_ + "/pids.max", std::to_string(limit));
#else
    throw std::runtime_error("pids cgroups are Linux's");
#endif
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;
  ~PidsCgroup() {
    if (dir_.empty()) return;
    // Empty once the launcher and its children are reaped; the kernel may
    // take a moment to notice.
    for (int tries = 0; tries < 2000 && rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  /// The file a process writes its pid to to join the group; empty if none.
  std::string procs() const { return dir_.empty() ? std::string() : dir_ + "/cgroup.procs"; }

 private:
  std::string dir_;
};

}  // namespace

bool canLimitPids(std::string& why) {
#if defined(__linux__)
  if (geteuid() != 0) {
    why = "needs root to make a pids cgroup";
    return false;
  }
  if (pidsCgroupParent().empty()) {
    why = "no pids cgroup controller that this process may make groups in";
    return false;
  }
  try {
    const PidsCgroup probe(64);
  } catch (const std::exception& error) {
    why = std::string("cannot make a pids cgroup here: ") + error.what();
    return false;
  }
  return true;
#else
  why = "pids cgroups are Linux's";
  return false;
#endif
}

uid_t unusedUid() {
  // Far above any system's or person's id, and one per test process, so
  // that tests running side by side never share a process limit.
  const auto candidate = static_cast<uid_t>(2000000000U + static_cast<unsigned>(getpid()));
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return candidate;  // no way to look: trust the range
  bool used = false;
  while (dirent* entry = readdir(proc)) {
    std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("Uid:")) continue;
      std::istringstream ids(line.substr(4));
      uid_t id = 0;
      while (ids >> id) used = used || id == candidate;
      break;
    }
  }
  closedir(proc);
  return used ? 0 : candidate;
}

Sandbox::Sandbox() {
  fs::create_directories(path("apps/bin"));
  fs::create_directories(path("out"));
}

std::string Sandbox::path(std::string_view relative) const { return dir_.file(relative); }

void Sandbox::writeManifest(std::string_view json) const { writeFile(path("manifest.json"), json); }

void Sandbox::addService(std::string_view name) const { addProgram(name, VELMOR_TEST_SERVICE); }

void Sandbox::listServices(const std::vector<std::string>& names) const {
  for (const std::string& name : names) addService(name);
  writeManifest(manifestOf(names));
}

void Sandbox::addProgram(std::string_view name, const std::string& program) const {
  place(program, path("apps/bin/" + std::string(name)));
}

void Sandbox::place(const std::string& program, const std::string& target) const {
  fs::create_directories(fs::path(target).parent_path());
  if (fs::exists(target)) {
    return;  // copying over it would write through the link into the build
  }
  // A hard link is instant and never a file still open for writing (which
  // would fail the exec with ETXTBSY). Across file systems, one copy in the
  // sandbox serves every name.
  std::error_code linkError;
  fs::create_hard_link(program, target, linkError);
  if (!linkError) return;
  const std::string local = path(".programs/" + fs::path(program).filename().string());
  if (!fs::exists(local)) {
    fs::create_directories(fs::path(local).parent_path());
    copyExecutable(program, local);
  }
  fs::create_hard_link(local, target);
}

void Sandbox::addFile(std::string_view name, std::string_view content, mode_t mode) const {
  const std::string target = path("apps/bin/" + std::string(name));
  fs::create_directories(fs::path(target).parent_path());
  writeFile(target, content);
  chmod(target.c_str(), mode);
}

std::optional<std::string> Sandbox::readOut(std::string_view file) const {
  std::ifstream in(path("out/" + std::string(file)), std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Sandbox::awaitOut(std::string_view file, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto content = readOut(file); content && content->ends_with('\n')) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string Sandbox::shareWith(uid_t uid, gid_t gid, std::string& why) const {
  const std::string launcher = path("velmor");
  place(VELMOR_BINARY, launcher);
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  if (lchown(path("out").c_str(), uid, gid) != 0) {
    why = "cannot hand out/ to the user";
    return {};
  }
  if (!reachableBy(uid, gid, launcher)) {
    why = "user " + std::to_string(uid) + " cannot reach " + dir_.path().string() +
          " (a temporary directory inside one only root can traverse?)";
    return {};
  }
  return launcher;
}

// The processes below `pid`, from /proc, children before grandchildren.
std::vector<pid_t> descendantsOf(pid_t pid) {
  std::vector<pid_t> found;
  std::size_t next = 0;
  for (pid_t parent = pid;; parent = found[next++]) {
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream children(tasks + "/" + entry->d_name + "/children");
        for (pid_t child = 0; children >> child;) found.push_back(child);
      }
      closedir(dir);
    }
    if (next == found.size()) return found;
  }
}

// Ends `pid` and every process below it, stopped first so that it makes no
// more; what its children made after that is left to them.
void killDescendants(pid_t pid) {
  if (kill(pid, SIGSTOP) != 0) return;
  for (const pid_t descendant : descendantsOf(pid)) kill(descendant, SIGKILL);
}

// Whether `check` holds in a child of ours: filters are tried there, so that
// none is left on the test process.
template <typename Check>
[[maybe_unused]] bool holdsInChild(Check check) {
  const pid_t probe = fork();
  if (probe == 0) _exit(check() ? 0 : 1);
  int status = 0;
  if (probe < 0 || waitpid(probe, &status, 0) != probe) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool canRefuseSharedMemoryClone() {
#if VELMOR_CAN_FILTER_CLONE
  return holdsInChild([] {
    if (!refuseSharedMemoryClone()) return false;
    // The filter must refuse what a vfork-style start does.
    static char stack[4096];
    const pid_t shared = clone([](void*) { return 0; }, stack + sizeof stack,
                               CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    return shared < 0 && errno == EPERM;
  });
#else
  return false;
#endif
}

bool refuseCallsHere(const std::vector<std::pair<long, int>>& calls) { return refuseCalls(calls); }

bool canRefuseCalls() {
#if VELMOR_CAN_FILTER_CALLS
  // The filter must refuse what it is asked to, and let the rest through.
  return holdsInChild([] {
    return refuseCalls({{__NR_getppid, ENOSYS}}) && syscall(__NR_getppid) < 0 && errno == ENOSYS &&
           getpid() > 0;
  });
#else
  return false;
#endif
}

#if VELMOR_CAN_FILTER_CLONE && defined(SECCOMP_FILTER_FLAG_NEW_LISTENER) && \
    defined(SECCOMP_USER_NOTIF_FLAG_CONTINUE) && defined(__NR_clone3) &&    \
    defined(__NR_pidfd_open) && defined(__NR_pidfd_getfd)

// Where the launcher's process keeps the listener, for the test to take.
constexpr int kListenerFd = 9;

bool keepListener(long listener) {
  return listener >= 0 &&
         (listener == kListenerFd || dup2(static_cast<int>(listener), kListenerFd) == kListenerFd);
}

// The calls that make a process where the system has them: fork and vfork
// (x86-64; elsewhere the C library makes them of clone), and clone without
// CLONE_THREAD.
#if defined(__NR_vfork)
constexpr long kVforkCall = __NR_vfork;
#else
constexpr long kVforkCall = -1;
#endif
#if defined(__NR_fork)
constexpr long kForkCall = __NR_fork;
#else
constexpr long kForkCall = -1;
#endif

bool holdStartsAtClone() {
  return keepListener(installFilter(
      {
          // clone3's flags are in memory: the listener reads them.
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 6, 0),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(kVforkCall), 5, 0),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(kForkCall), 4, 0),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
          BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      },
      SECCOMP_FILTER_FLAG_NEW_LISTENER));
}

bool listenToCalls(const std::vector<long>& calls) {
  std::vector<sock_filter> program;
  for (const long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return keepListener(installFilter(std::move(program), SECCOMP_FILTER_FLAG_NEW_LISTENER));
}

int takeListener(pid_t launcher, std::chrono::milliseconds limit) {
  const int pidfd = static_cast<int>(syscall(__NR_pidfd_open, launcher, 0));
  if (pidfd < 0) return -1;
  int listener = -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (listener < 0 && std::chrono::steady_clock::now() < deadline) {
    const int fd = static_cast<int>(syscall(__NR_pidfd_getfd, pidfd, kListenerFd, 0));
    char link[64] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (fd >= 0 && readlink(self.c_str(), link, sizeof link - 1) > 0 &&
        std::string_view(link) == "anon_inode:seccomp notify") {
      listener = fd;
    } else {
      if (fd >= 0) close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  close(pidfd);
  return listener;
}

void serveCalls(int listener, const std::function<int(const HeldCall&)>& answer,
                const std::atomic<bool>& done, const std::atomic<bool>* released) {
  std::vector<std::uint64_t> held;
  const auto respond = [listener](std::uint64_t id, int error) {
    seccomp_notif_resp response{};
    response.id = id;
    if (error == 0) {
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
      response.error = -error;
    }
    syscall(__NR_ioctl, listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  };
  while (!done) {
    if (released != nullptr && *released) {
      for (const std::uint64_t id : held) respond(id, 0);
      held.clear();
    }
    pollfd ready{listener, POLLIN, 0};
    if (poll(&ready, 1, 10) < 0 && errno != EINTR) return;
    if ((ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    if ((ready.revents & POLLIN) == 0) continue;
    seccomp_notif request{};
    // Through syscall: C libraries type ioctl's request differently.
    if (syscall(__NR_ioctl, listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
    HeldCall call;
    call.number = request.data.nr;
    call.pid = static_cast<pid_t>(request.pid);
    std::copy(std::begin(request.data.args), std::end(request.data.args), std::begin(call.args));
    const int error = answer(call);
    if (error == kKeepHeld) {
      held.push_back(request.id);
    } else {
      respond(request.id, error);
    }
  }
  for (const std::uint64_t id : held) respond(id, 0);
}

bool makesProcess(const HeldCall& call) {
  if (call.number == kVforkCall || call.number == kForkCall) return true;
  std::uint64_t flags = call.args[0];
  if (call.number == __NR_clone3) {
    // clone3's flags are in the caller's memory.
    iovec local{&flags, sizeof flags};
    iovec remote{reinterpret_cast<void*>(call.args[0]), sizeof flags};
    if (process_vm_readv(call.pid, &local, 1, &remote, 1, 0) !=
        static_cast<ssize_t>(sizeof flags)) {
      flags = 0;
    }
  }
  return (flags & CLONE_THREAD) == 0;
}

std::string stringArgument(const HeldCall& call, int index) {
  char buffer[256] = {};
  iovec local{buffer, sizeof buffer - 1};
  iovec remote{reinterpret_cast<void*>(call.args[index]), sizeof buffer - 1};
  // A read that crosses into an unmapped page stops there, which is enough:
  // the caller's string is in the part before it.
  if (process_vm_readv(call.pid, &local, 1, &remote, 1, 0) <= 0) return {};
  return buffer;
}

void serveClones(int listener, const std::function<void()>& beforeFirst,
                 const std::atomic<bool>& done) {
  bool first = true;
  serveCalls(
      listener,
      [&](const HeldCall& call) {
        if (first && makesProcess(call)) {
          first = false;
          beforeFirst();
        }
        return 0;
      },
      done);
}

bool canHoldStartsAtClone() {
  return holdsInChild([] {
    return installFilter({BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)},
                         SECCOMP_FILTER_FLAG_NEW_LISTENER) >= 0;
  });
}
#else
bool holdStartsAtClone() {
  errno = ENOSYS;
  return false;
}
bool listenToCalls(const std::vector<long>& /*calls*/) {
  errno = ENOSYS;
  return false;
}
int takeListener(pid_t /*launcher*/, std::chrono::milliseconds /*limit*/) { return -1; }
bool makesProcess(const HeldCall& /*call*/) { return false; }
std::string stringArgument(const HeldCall& /*call*/, int /*index*/) { return {}; }
void serveCalls(int /*listener*/, const std::function<int(const HeldCall&)>& /*answer*/,
                const std::atomic<bool>& /*done*/, const std::atomic<bool>* /*released*/) {}
void serveClones(int /*listener*/, const std::function<void()>& /*beforeFirst*/,
                 const std::atomic<bool>& /*done*/) {}
bool canHoldStartsAtClone() { return false; }
#endif

bool canListenToCalls() { return canHoldStartsAtClone(); }

LaunchResult launchServingCalls(const Sandbox& sandbox, LaunchOptions options,
                                const std::function<int(const HeldCall&)>& answer,
                                const std::function<void(pid_t launcher)>& then,
                                const std::atomic<bool>* released) {
  std::atomic<bool> done{false};
  std::thread server;
  options.beforeReading = [&](pid_t launcher) {
    const int listener = takeListener(launcher, std::chrono::seconds(20));
    ASSERT_GE(listener, 0) << "no listener in the launcher";
    // Told whose calls are the launcher's own from the first one on, so
    // that no early call is taken for a service's.
    const auto answerFor = [&answer, launcher](HeldCall call) {
      call.launcher = launcher;
      return answer(call);
    };
    server = std::thread([&, listener, answerFor] {
      serveCalls(listener, answerFor, done, released);
      close(listener);
    });
    if (then) then(launcher);
  };
  const LaunchResult result = launch(sandbox, options);
  done = true;
  if (server.joinable()) server.join();
  return result;
}

void allowForSanitizerUnderFilter(LaunchOptions& options) {
  if (!VELMOR_SANITIZED) return;
  options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    options.environment->emplace_back(*entry);
  }
}

HighDescriptor descriptorAboveLoweredLimits(std::string& why) {
  constexpr rlim_t kWanted = 5000;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    why = "no descriptor limit to read";
    return {};
  }
  const rlim_t number =
      limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(kWanted, limit.rlim_max - 1);
  if (number < 64) {
    why = "the hard descriptor limit, " + std::to_string(limit.rlim_max) +
          ", leaves no descriptor far above the lowered limits";
    return {};
  }
  return {static_cast<int>(number), std::min<rlim_t>(1024, number / 2)};
}

void expectCleanExit(const LaunchResult& result) {
  ASSERT_FALSE(result.timedOut) << result.output;
  ASSERT_TRUE(WIFEXITED(result.status)) << "wait status " << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 0) << result.output;
}

bool canMakePidNamespace(std::string& why) {
#if defined(__linux__)
  if (geteuid() != 0) {
    why = "needs root for a pid namespace";
    return false;
  }
  const pid_t probe = fork();
  if (probe == 0) _exit(unshare(CLONE_NEWPID) == 0 ? 0 : 1);
  int status = 0;
  waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "unshare(CLONE_NEWPID) refused here";
    return false;
  }
  return true;
#else
  why = "pid namespaces are Linux's";
  return false;
#endif
}

bool canMountOwnProc(std::string& why) {
#if defined(__linux__)
  const pid_t probe = fork();
  if (probe == 0) _exit(unshare(CLONE_NEWNS) == 0 && keepProcMountsPrivate() ? 0 : 1);
  int status = 0;
  waitpid(probe, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  why = "neither / nor /proc is a mount point that a mount namespace can make private";
  return false;
#else
  why = "mount namespaces are Linux's";
  return false;
#endif
}

bool pidMaxPerNamespace() {
#if defined(__linux__)
  utsname system{};
  int major = 0;
  int minor = 0;
  return uname(&system) == 0 && std::sscanf(system.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 14));
#else
  return false;
#endif
}

LaunchResult launch(const Sandbox& sandbox, const LaunchOptions& options) {
  if (options.pidMax > 0 && (!options.pidNamespace || !pidMaxPerNamespace())) {
    // Written anywhere else, pid_max would be the whole machine's.
    throw std::runtime_error("pidMax needs a pid namespace that keeps its own");
  }
  const PidsCgroup cgroup(options.pidsLimit);
  const std::string cgroupProcs = cgroup.procs();
  int pipeFds[2] = {-1, -1};
  std::string outputFile = sandbox.path("stdout.txt");
  const bool usesPipe = options.output == Output::Pipe ||
                        options.output == Output::SlowNonBlocking ||
                        options.output == Output::ClosedReader;
  if (usesPipe && pipe(pipeFds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  for (const int fd : pipeFds) {
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (options.output == Output::SlowNonBlocking) {
    fcntl(pipeFds[1], F_SETFL, fcntl(pipeFds[1], F_GETFL) | O_NONBLOCK);
  }
  if (options.output == Output::ClosedReader) {
    close(pipeFds[0]);
    pipeFds[0] = -1;
  }

  std::vector<std::string> environment;
  if (options.environment) {
    environment = *options.environment;
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      environment.emplace_back(*entry);
    }
  }
  std::vector<char*> envp;
  for (std::string& variable : environment) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);

  int idPipe[2] = {-1, -1};
  if (options.pidNamespace && pipe(idPipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  for (const int fd : idPipe) {
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (options.pipeCapacity > 0) {
#if defined(__linux__)
    if (fcntl(pipeFds[1], F_SETPIPE_SZ, options.pipeCapacity) < 0) {
      throw std::runtime_error("F_SETPIPE_SZ failed");
    }
#else
    throw std::runtime_error("pipeCapacity is Linux's");
#endif
  }
  [[maybe_unused]] const pid_t tester = getpid();

  const auto started = std::chrono::steady_clock::now();
  // An emulated launcher and its services run several times slower, and
  // slower still on a busy machine.
  const std::chrono::milliseconds timeout = options.timeout * (underEmulation() ? 4 : 1);
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    if (chdir(sandbox.dir().c_str()) != 0) childFail("chdir");
    if (options.pidNamespace) {
#if defined(__linux__)
      // Gone with the thread that launched it, and the namespace with it.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail("PR_SET_PDEATHSIG");
      if (getppid() != tester) _exit(125);
      if (options.sharesGroupWithParent && setpgid(0, 0) != 0) childFail("setpgid");
      if (unshare(CLONE_NEWPID) != 0) childFail("unshare");
      const pid_t init = fork();
      if (init < 0) childFail("fork");
      if (init > 0) {
        // The parent of the namespace's process 1 passes its status on.
        if (pipeFds[1] >= 0) close(pipeFds[1]);
        char line[32];
        const int length = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(init));
        const int fd = open("out/launcher.pid", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, line, static_cast<std::size_t>(length)) != length) _exit(125);
        close(fd);
        if (write(idPipe[1], &init, sizeof init) != static_cast<ssize_t>(sizeof init)) _exit(125);
        // Nothing of the test's stays open here: the end of a terminal's
        // master, or of a pipe, must be the test's to close.
        closeFrom3();
        int status = 0;
        while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
      // Process 1 ends with its parent, and so does everything in the
      // namespace.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail("PR_SET_PDEATHSIG");
      if (!options.sharesGroupWithParent && setsid() < 0) childFail("setsid");
      if (!options.controllingTerminal.empty()) {
        const int terminal = open(options.controllingTerminal.c_str(), O_RDWR | O_CLOEXEC);
        if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) childFail("controlling terminal");
        close(terminal);
      }
      if (options.pidMax > 0) {
        // This process is the namespace's first: a /proc mounted from here
        // shows the namespace's own pid_max.
        if (unshare(CLONE_NEWNS) != 0) childFail("unshare mount namespace");
        if (!keepProcMountsPrivate()) childFail("mount");
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
          childFail("mount /proc");
        }
        const int fd = open("/proc/sys/kernel/pid_max", O_WRONLY | O_CLOEXEC);
        char line[32];
        const int length = std::snprintf(line, sizeof line, "%d\n", options.pidMax);
        if (fd < 0 || write(fd, line, static_cast<std::size_t>(length)) != length) {
          childFail("pid_max");
        }
        close(fd);
      }
#else
      errno = ENOSYS;
      childFail("pid namespace");
#endif
    }
    if (options.ownProcessGroup && setpgid(0, 0) != 0) childFail("setpgid");
    if (!cgroupProcs.empty()) {
      const int fd = open(cgroupProcs.c_str(), O_WRONLY | O_CLOEXEC);
      char line[32];
      const int length = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
      if (fd < 0 || write(fd, line, static_cast<std::size_t>(length)) != length) {
        childFail("join the pids cgroup");
      }
      close(fd);
    }
    if (options.foreignChild.count() > 0) {
      // A child the launcher will inherit but never started.
      const pid_t foreign = fork();
      if (foreign < 0) childFail("fork");
      if (foreign == 0) {
        char line[32];
        const int length = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
        const int fd = open("out/foreign.pid", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
          if (write(fd, line, static_cast<std::size_t>(length)) != length) _exit(125);
          close(fd);
        }
        closeFrom3();
        close(1);
        const auto ms = options.foreignChild.count();
        timespec delay{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        while (nanosleep(&delay, &delay) != 0) {
        }
        _exit(0);
      }
    }
    switch (options.output) {
      case Output::Pipe:
      case Output::SlowNonBlocking:
      case Output::ClosedReader:
        if (dup2(pipeFds[1], 1) != 1) childFail("dup2");
        break;
      case Output::File: {
        const int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, 1) != 1) childFail("open stdout file");
        break;
      }
      case Output::Closed:
        close(1);
        break;
    }
    // The launcher starts with the standard streams alone, whatever this
    // test process holds.
    closeFrom3();
    if (options.leakDescriptor) {
      // A number may lie above the soft limit but not the hard one: the soft
      // limit is raised to reach it (and lowered again below, if asked).
      rlimit reach{};
      getrlimit(RLIMIT_NOFILE, &reach);
      reach.rlim_cur = reach.rlim_max;
      setrlimit(RLIMIT_NOFILE, &reach);
      const int fd = open("/dev/null", O_RDONLY);  // deliberately inheritable
      const int at = options.leakedDescriptor;
      if (fd < 0 || dup2(fd, at) != at) childFail("leak descriptor");
    }
    // A fresh process starts with SIGPIPE at its default, as a shell gives it.
    signal(SIGPIPE, SIG_DFL);
    for (int sig : options.ignoredSignals) {
      if (!ignoreSignal(sig)) childFail("ignore a signal");
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : options.blockedSignals) sigaddset(&blocked, sig);
    for (int sig : options.pendingSignals) sigaddset(&blocked, sig);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    for (int sig : options.pendingSignals) kill(getpid(), sig);
    if (options.user) {
      if (setgroups(0, nullptr) != 0 || setgid(options.user->second) != 0) childFail("setgid");
    }
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{value, value};
      if (setrlimit(resource, &limit) != 0) childFail("setrlimit");
    }
    if (options.softDescriptorLimit) {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = *options.softDescriptorLimit;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) childFail("soft descriptor limit");
    }
    if (options.user && setuid(options.user->first) != 0) childFail("setuid");
    if (options.endedForeignChild) {
      const pid_t foreign = fork();
      if (foreign < 0) childFail("fork");
      if (foreign == 0) _exit(0);
      siginfo_t ended{};
      if (waitid(P_PID, static_cast<id_t>(foreign), &ended, WEXITED | WNOWAIT) != 0) {
        childFail("waitid");
      }
    }
    if (!options.refusedCalls.empty() && !refuseCalls(options.refusedCalls)) childFail("seccomp");
    if (options.refuseSharedMemoryClone && !refuseSharedMemoryClone()) childFail("seccomp");
    if (options.beforeExec && !options.beforeExec()) childFail("before exec");
    char* argv[] = {const_cast<char*>(options.binary.c_str()), nullptr};
    execve(options.binary.c_str(), argv, envp.data());
    childFail("execve");
  }

  LaunchResult result;
  result.pid = pid;
  result.launcherPid = pid;
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  const auto deadline = started + timeout;
  if (idPipe[1] >= 0) {
    close(idPipe[1]);
    result.launcherPid = -1;
    pollfd ready{idPipe[0], POLLIN, 0};
    pid_t init = -1;
    if (poll(&ready, 1, static_cast<int>(timeout.count())) == 1 &&
        read(idPipe[0], &init, sizeof init) == static_cast<ssize_t>(sizeof init)) {
      result.launcherPid = init;
    }
    close(idPipe[0]);
  }
  // On a time-out: the namespace's process 1 first, whose end ends every
  // process in the namespace, then its parent; otherwise the launcher's
  // children before it, so that none is left holding our output.
  const auto endEverything = [&] {
    if (options.pidNamespace && result.launcherPid > 0) kill(result.launcherPid, SIGKILL);
    if (!options.pidNamespace) killDescendants(pid);
    kill(pid, SIGKILL);
  };
  // A test's hook that throws leaves no launcher or service behind to hold
  // the test's output open.
  try {
    if (options.beforeReading) options.beforeReading(result.launcherPid);
    if (pipeFds[0] >= 0) {
      char buffer[65536];
      const bool slow = options.output == Output::SlowNonBlocking;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          result.timedOut = true;
          break;
        }
        if (options.watch && options.watch(result.output, result.launcherPid)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;  // holding the console: read nothing
        }
        pollfd ready{pipeFds[0], POLLIN, 0};
        const int wait = options.watch ? std::min<int>(5, static_cast<int>(left.count()))
                                       : static_cast<int>(left.count());
        if (poll(&ready, 1, wait) <= 0) {
          continue;
        }
        if (slow) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const ssize_t got = read(pipeFds[0], buffer, slow ? 4096 : sizeof buffer);
        if (got <= 0) {
          if (got < 0 && errno == EINTR) continue;
          break;
        }
        result.output.append(buffer, static_cast<std::size_t>(got));
      }
      close(pipeFds[0]);
    }
  } catch (...) {
    endEverything();
    waitpid(pid, nullptr, 0);
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    throw;
  }

  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &result.status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      endEverything();
      wait4(pid, &result.status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.peakRssKiB = usage.ru_maxrss;
  result.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
  if (options.output == Output::File) {
    std::ifstream in(outputFile, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(in), {});
  }
  return result;
}

std::vector<std::string> lines(std::string_view output) {
  std::vector<std::string> result;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    if (end == std::string_view::npos) {
      result.push_back(std::string(output) + "<torn>");
      break;
    }
    result.emplace_back(output.substr(0, end));
    output.remove_prefix(end + 1);
  }
  return result;
}

std::string checkConsole(std::string_view output, const std::vector<std::string>& names,
                         const std::vector<std::string>& failures) {
  const std::vector<std::string> got = lines(output);
  std::size_t announced = 0;
  bool banner = false;
  bool running = false;
  // Counted, not searched: thousands of lines are checked in linear time.
  std::unordered_map<std::string, std::size_t> expected;
  for (const std::string& line : failures) ++expected[line];
  std::unordered_map<std::string, std::size_t> unreported;  // announced, no line yet

  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string& line = got[i];
    if (i == 0) {
      if (line != kBanner) return "first line is not the banner: " + line;
      banner = true;
      continue;
    }
    if (line.starts_with(kErrorPrefix)) {
      const auto found = expected.find(line);
      if (found == expected.end() || found->second == 0) {
        return "unexpected or repeated failure line: " + line;
      }
      --found->second;
      // A name may hold ": " itself: the line's service is the one among
      // those announced and not yet reported that ends at one of them.
      const std::string_view rest = std::string_view(line).substr(kErrorPrefix.size());
      bool matched = false;
      for (std::size_t colon = rest.find(": "); colon != std::string_view::npos && !matched;
           colon = rest.find(": ", colon + 1)) {
        const auto candidate = unreported.find(std::string(rest.substr(0, colon)));
        if (candidate != unreported.end() && candidate->second > 0) {
          --candidate->second;
          matched = true;
        }
      }
      if (!matched) return "failure line before its announcement: " + line;
      continue;
    }
    if (running) return "line after the running line that is not a failure: " + line;
    if (line == kRunning) {
      if (announced != names.size()) return "running line before the last announcement";
      running = true;
      continue;
    }
    if (announced < names.size() && line == std::string(kStarting) + names[announced]) {
      ++unreported[names[announced]];
      ++announced;
      continue;
    }
    return "unexpected line " + std::to_string(i) + ": " + line;
  }
  if (!banner) return "no banner";
  if (!running) return "no running line";
  for (const std::string& line : failures) {
    if (expected[line] != 0) return "missing failure line: " + line;
  }
  return {};
}

std::vector<std::string> numbered(const std::string& stem, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(stem + "-" + std::to_string(i));
  return names;
}

std::string manifestOf(const std::vector<std::string>& names) {
  std::string json = "{\"services\": [";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) json += ", ";
    json += '"';
    for (const char c : names[i]) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        json += '\\';
        json += c;
      } else if (byte < 0x20) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", byte);
        json += escape;
      } else {
        json += c;
      }
    }
    json += '"';
  }
  return json + "]}\n";
}

}  // namespace velmor::test
