#pragma once
// Standard error sent to a file for the life of the object, so that a test can wait for a line a detached
// thread writes: `wait_for` returns as soon as the text has appeared, whatever the machine's speed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/oracle.hpp"

namespace morva::test {

class LogCapture {
 public:
  LogCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
  }
  ~LogCapture() { restore(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    return read.str();
  }
  // Waits until the log holds `piece`; false only when a generous bound passes first.
  bool wait_for(std::string_view piece) const {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds{120};
    while (text().find(piece) == std::string::npos) {
      if (std::chrono::steady_clock::now() > bound) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
  }
  // The lines so far with their times taken out ("[tag] text").
  std::vector<std::string> lines() const { return untimed_lines(text()); }

  // Puts standard error back and answers what was written.
  std::string finish() {
    restore();
    return text();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "stderr.log";
  int saved_ = -1;
};

}  // namespace morva::test
