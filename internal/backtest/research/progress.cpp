/*
 * Redraws one status line at most every 250 ms, and only if the stream was a terminal at
 * construction.
 */
#include "internal/backtest/research/progress.h"

#include <unistd.h>

#include "internal/platform/format.h"

namespace morva::backtest {
namespace {

void put(std::FILE* f, const std::string& text) { std::fwrite(text.data(), 1, text.size(), f); }

}  // namespace

Progress::Progress(std::FILE* err) : err_(err), on_(::isatty(::fileno(err)) == 1) {}

void Progress::Update(int64_t prices) {
  Show([&] { return Sprintf("%d prices replayed", prices); });
}

void Progress::Show(const std::function<std::string()>& text) {
  if (!on_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(250)) return;
  last_ = now;
  put(err_, "\r" + text());
  std::fflush(err_);
  shown_ = true;
}

void Progress::Done() {
  // Only Show sets shown_, and only on a terminal, so the erase sequence never reaches a file or
  // pipe.
  if (shown_) put(err_, "\r\033[K");
}

}  // namespace morva::backtest
