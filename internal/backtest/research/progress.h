// A long run's progress on a terminal: a line such as "123456 prices replayed" rewritten in
// place a few times a second and wiped when the run ends. Nothing is written when the stream is
// not a terminal, so a log or a pipe gets no control characters.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace morva::backtest {

class Progress {
 public:
  explicit Progress(std::FILE* err);
  // "N prices replayed".
  void Update(int64_t prices);
  // `text` is made only when it is shown.
  void Show(const std::function<std::string()>& text);
  // Wipes the line, when one was shown.
  void Done();

 private:
  std::FILE* err_;
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace morva::backtest
