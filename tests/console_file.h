#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "console.h"
#include "temp_dir.h"

namespace velmor::test {

/// A console writing to a file of the test's own, read back line by line.
class ConsoleFile {
 public:
  ConsoleFile() = default;
  ~ConsoleFile() { ::close(fd_); }
  ConsoleFile(const ConsoleFile&) = delete;
  ConsoleFile& operator=(const ConsoleFile&) = delete;

  Console& console() { return console_; }

  /// The lines written so far, without their line feeds.
  std::vector<std::string> lines() const {
    std::ifstream in(dir_.file("console.txt"));
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

 private:
  TempDir dir_{"velmor-console"};
  int fd_ =
      ::open(dir_.file("console.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Console console_{fd_};
};

}  // namespace velmor::test
