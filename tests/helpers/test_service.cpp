// A stand-in service program that acts on its own file name, since a
// service receives no arguments. Installed under apps/bin/ by hard link or
// copy with names such as:
//   exit<N>      exit with status N
//   signal<N>    end by signal N (core dumps disabled)
//   sleep<MS>    sleep MS milliseconds, then exit 0
//   nap<MS>      write its pid to ./out/<name>, then sleep MS milliseconds
//   stop         record its pid in ./out/<name>.pid, stop itself, exit 3 once continued
//   term<N>      write its pid to ./out/<name>, wait for SIGTERM, then exit N
//   immune<MS>   ignore SIGTERM, SIGINT, SIGHUP and SIGQUIT, write its pid to
//                ./out/<name>, then sleep MS milliseconds
//   hold<MS>     with core dumps off, write its pid to ./out/<name>, then
//                sleep MS milliseconds: a signal's default action ends it
//                with a plain "signal: NAME" line
//   orphan<MS>   leave an orphan that writes its pid, as the outermost pid
//                namespace knows it, to ./out/<name>.orphan, sleeps MS
//                milliseconds and exits; then exit 0
//   record       write argv, environment, open descriptors, blocked and
//                ignored signals and whether stdin is at end-of-file to
//                ./out/<name>.txt
//   chatter      write to stdout and stderr, then exit 0
//   parentfds<MS> sleep MS milliseconds, then append the number of descriptors
//                its parent holds to ./out/parentfds.count
// Any other name exits 0.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

extern char** environ;

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void sleepMs(long ms) {
  timespec delay{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0) {
  }
}

volatile sig_atomic_t terminated = 0;

std::string outPath(const std::string& name, const char* suffix) {
  return "./out/" + name + suffix;
}

std::string listDescriptors(const char* directory) {
  std::string list;
  DIR* dir = opendir(directory);
  if (dir == nullptr) {
    return "unreadable";
  }
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) {
      continue;
    }
    list += entry->d_name;
    list += ' ';
  }
  closedir(dir);
  return list;
}

// " N" for each ignored signal. The kernel's own list where there is one:
// sigaction() answers nothing for the signals the C library keeps for
// itself (glibc's 32 and 33), and those must arrive as given too.
std::string ignoredSignals() {
  std::string list;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigIgn:")) continue;
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    for (int sig = 1; sig <= 64; ++sig) {
      if ((mask >> (sig - 1)) & 1) list += ' ' + std::to_string(sig);
    }
    return list;
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
        action.sa_handler == SIG_IGN) {
      list += ' ' + std::to_string(sig);
    }
  }
  return list;
}

void record(const std::string& name, char** argv) {
  // Listed before the report file is opened, so the list holds only what
  // the program was started with.
  const std::string descriptors =
      listDescriptors(access("/proc/self/fd", F_OK) == 0 ? "/proc/self/fd" : "/dev/fd");
  std::ofstream out(outPath(name, ".txt"));
  out << "argc " << [&] {
    int n = 0;
    while (argv[n]) ++n;
    return n;
  }() << '\n';
  for (int i = 0; argv[i] != nullptr; ++i) {
    out << "argv " << argv[i] << '\n';
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    out << "env " << *entry << '\n';
  }
  out << "fds " << descriptors << '\n';
  sigset_t blocked;
  sigprocmask(SIG_SETMASK, nullptr, &blocked);
  int count = 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    count += sigismember(&blocked, sig) == 1 ? 1 : 0;
  }
  out << "blocked " << count << '\n';
  out << "ignored" << ignoredSignals() << '\n';
  char byte;
  out << "stdin-eof " << (read(0, &byte, 1) == 0 ? "yes" : "no") << '\n';
  for (int fd = 1; fd <= 2; ++fd) {
    char target[256] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    readlink(link.c_str(), target, sizeof target - 1);
    out << "fd" << fd << ' ' << target << '\n';
  }
}

}  // namespace

int main(int /*argc*/, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const std::string name = slash != nullptr ? slash + 1 : argv[0];

  if (startsWith(name, "exit")) {
    return std::atoi(name.c_str() + 4);
  }
  if (startsWith(name, "signal")) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const int sig = std::atoi(name.c_str() + 6);
    signal(sig, SIG_DFL);
    raise(sig);
    return 0;
  }
  if (startsWith(name, "sleep") || startsWith(name, "nap")) {
    const bool nap = name[0] == 'n';
    if (nap) {
      std::ofstream(outPath(name, "")) << getpid() << '\n';
    }
    sleepMs(std::atol(name.c_str() + (nap ? 3 : 5)));
    return 0;
  }
  if (startsWith(name, "term")) {
    // Blocked but in sigsuspend: a SIGTERM that came between a look at the
    // flag and a pause() would leave it waiting for ever.
    sigset_t term;
    sigset_t others;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &others);
    struct sigaction action {};
    action.sa_handler = [](int) { terminated = 1; };
    sigaction(SIGTERM, &action, nullptr);
    std::ofstream(outPath(name, "")) << getpid() << '\n';
    while (terminated == 0) sigsuspend(&others);
    return std::atoi(name.c_str() + 4);
  }
  if (startsWith(name, "immune")) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) signal(sig, SIG_IGN);
    std::ofstream(outPath(name, "")) << getpid() << '\n';
    sleepMs(std::atol(name.c_str() + 6));
    return 0;
  }
  if (startsWith(name, "hold")) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
#if defined(__linux__)
    // A core_pattern that pipes to a program ignores RLIMIT_CORE.
    prctl(PR_SET_DUMPABLE, 0);
#endif
    std::ofstream(outPath(name, "")) << getpid() << '\n';
    sleepMs(std::atol(name.c_str() + 4));
    return 0;
  }
  if (startsWith(name, "orphan")) {
    const long ms = std::atol(name.c_str() + 6);
    const pid_t middle = fork();
    if (middle == 0) {
      if (fork() == 0) {
        std::ifstream status("/proc/self/status");
        std::string line;
        std::string outermost = std::to_string(getpid());
        while (std::getline(status, line)) {
          if (startsWith(line, "NSpid:")) outermost = std::to_string(std::atol(line.c_str() + 6));
        }
        std::ofstream(outPath(name, ".orphan")) << outermost << '\n';
        sleepMs(ms);
        _exit(0);
      }
      _exit(0);
    }
    waitpid(middle, nullptr, 0);
    return 0;
  }
  if (startsWith(name, "stop")) {
    std::ofstream(outPath(name, ".pid")) << getpid() << '\n';
    raise(SIGSTOP);
    return 3;
  }
  if (startsWith(name, "record")) {
    record(name, argv);
    return 0;
  }
  if (startsWith(name, "chatter")) {
    std::puts("chatter on stdout");
    std::fputs("chatter on stderr\n", stderr);
    return 0;
  }
  if (startsWith(name, "parentfds")) {
    sleepMs(std::atol(name.c_str() + 9));
    const std::string dir = "/proc/" + std::to_string(getppid()) + "/fd";
    int count = 0;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* entry = readdir(d)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
      }
      closedir(d);
    }
    std::ofstream(outPath("parentfds", ".count"), std::ios::app) << count << '\n';
    return 0;
  }
  return 0;
}
