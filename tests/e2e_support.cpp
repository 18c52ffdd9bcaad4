#include "e2e_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

namespace fs = std::filesystem;

namespace velmor::test {
namespace {

constexpr std::string_view kBanner = "Velmor Engine v3 is starting up...";
constexpr std::string_view kRunning = "Velmor Engine is running...";
constexpr std::string_view kStarting = "Starting service: ";
constexpr std::string_view kError = "Error executing service ";

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

[[noreturn]] void childFail(const char* what) {
  std::fprintf(stderr, "launch setup failed: %s: %s\n", what, std::strerror(errno));
  _exit(126);
}

}  // namespace

Sandbox::Sandbox() {
  fs::create_directories(path("apps/bin"));
  fs::create_directories(path("out"));
}

std::string Sandbox::path(std::string_view relative) const { return dir_.file(relative); }

void Sandbox::writeManifest(std::string_view json) const { writeFile(path("manifest.json"), json); }

void Sandbox::addService(std::string_view name) const {
  const std::string target = path("apps/bin/" + std::string(name));
  fs::create_directories(fs::path(target).parent_path());
  if (fs::exists(target)) {
    return;  // copying over it would write through the link into the build
  }
  // A hard link is instant and never a file still open for writing (which
  // would fail the exec with ETXTBSY); copy only across file systems.
  std::error_code linkError;
  fs::create_hard_link(VELMOR_TEST_SERVICE, target, linkError);
  if (linkError) {
    fs::copy_file(VELMOR_TEST_SERVICE, target, fs::copy_options::overwrite_existing);
  }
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

void Sandbox::giveTo(uid_t uid, gid_t gid) const {
  if (lchown(dir_.path().c_str(), uid, gid) != 0) {
    throw std::runtime_error("chown failed");
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (lchown(entry.path().c_str(), uid, gid) != 0) {
      throw std::runtime_error("chown failed");
    }
  }
}

LaunchResult launch(const Sandbox& sandbox, const LaunchOptions& options) {
  int pipeFds[2] = {-1, -1};
  std::string outputFile = sandbox.path("stdout.txt");
  const bool usesPipe = options.output == Output::Pipe ||
                        options.output == Output::SlowNonBlocking ||
                        options.output == Output::ClosedReader;
  if (usesPipe && pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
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

  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    if (chdir(sandbox.dir().c_str()) != 0) childFail("chdir");
    if (options.ownProcessGroup && setpgid(0, 0) != 0) childFail("setpgid");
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
    syscall(SYS_close_range, 3U, ~0U, 0U);
    if (options.leakDescriptor) {
      const int fd = open("/dev/null", O_RDONLY);  // deliberately inheritable
      if (fd < 0 || dup2(fd, 7) != 7) childFail("leak descriptor");
    }
    // A fresh process starts with SIGPIPE at its default, as a shell gives it.
    signal(SIGPIPE, SIG_DFL);
    if (options.ignoreSigchld) signal(SIGCHLD, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : options.blockedSignals) sigaddset(&blocked, sig);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    if (options.user) {
      if (setgroups(0, nullptr) != 0 || setgid(options.user->second) != 0) childFail("setgid");
    }
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{value, value};
      if (setrlimit(resource, &limit) != 0) childFail("setrlimit");
    }
    if (options.user && setuid(options.user->first) != 0) childFail("setuid");
    char* argv[] = {const_cast<char*>(VELMOR_BINARY), nullptr};
    execve(VELMOR_BINARY, argv, envp.data());
    childFail("execve");
  }

  LaunchResult result;
  result.pid = pid;
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  const auto deadline = started + options.timeout;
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
      pollfd ready{pipeFds[0], POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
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

  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid, &result.status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      wait4(pid, &result.status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.peakRssKiB = usage.ru_maxrss;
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
                         std::vector<std::string> failures) {
  const std::vector<std::string> got = lines(output);
  std::size_t announced = 0;
  bool banner = false;
  bool running = false;
  std::map<std::string, std::size_t> announcementsOf;
  std::map<std::string, std::size_t> failuresOf;
  std::ostringstream problem;

  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::string& line = got[i];
    if (i == 0) {
      if (line != kBanner) return "first line is not the banner: " + line;
      banner = true;
      continue;
    }
    if (line.starts_with(kError)) {
      const auto found = std::find(failures.begin(), failures.end(), line);
      if (found == failures.end()) return "unexpected or repeated failure line: " + line;
      failures.erase(found);
      // The name runs up to the last ": " that the expected line agrees on;
      // match it against the announcements made so far.
      bool matched = false;
      for (const auto& [name, count] : announcementsOf) {
        const std::string head = std::string(kError) + name + ": ";
        if (line.starts_with(head) && failuresOf[name] < count) {
          ++failuresOf[name];
          matched = true;
          break;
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
      ++announcementsOf[names[announced]];
      ++announced;
      continue;
    }
    return "unexpected line " + std::to_string(i) + ": " + line;
  }
  if (!banner) return "no banner";
  if (!running) return "no running line";
  if (!failures.empty()) return "missing failure line: " + failures.front();
  return {};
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
