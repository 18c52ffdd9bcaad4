#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace velmor::test {

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
/// when the test is done. Named after `stem`, or by default after the test
/// suite that made it, so that one left behind says whose it was.
class TempDir {
 public:
  TempDir() : TempDir(suiteStem()) {}
  explicit TempDir(std::string_view stem) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" +
                          std::string(stem) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] std::string file(std::string_view name) const { return (path_ / name).string(); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  static std::string suiteStem() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string stem = "velmor-" + std::string(test != nullptr ? test->test_suite_name() : "test");
    std::replace(stem.begin(), stem.end(), '/', '-');  // a parameterised suite's prefix
    return stem;
  }

  std::filesystem::path path_;
};

/// Writes `content` to `path`, replacing what was there; throws (which fails
/// the test) when the file cannot be written whole.
inline void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace velmor::test
