// Captures everything the process logs while it is alive, so tests can assert on exact lines.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/log.h"
#include "internal/testing/wait.h"

namespace morva::testing {

class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](log::Stream stream, std::string_view text) {
      std::lock_guard lock(mu_);
      (stream == log::Stream::kOut ? out_ : err_) += text;
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Standard output split into lines (without their line ends).
  std::vector<std::string> OutLines() const {
    std::vector<std::string> lines;
    std::string text = Out();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    out_.clear();
    err_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string out_;
  std::string err_;
};

// Polls the captured standard output until it contains `text` `count` times.
inline bool WaitForLog(const LogCapture& capture, const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       size_t count = 1) {
  return WaitUntil([&] { return CountOf(capture.Out(), text) >= count; }, timeout,
                   std::chrono::milliseconds(5));
}

}  // namespace morva::testing
