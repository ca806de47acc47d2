// Helpers of the backtest's tests: a temporary file with given text and a source of fixed prices.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "internal/series/tick.h"

namespace morva::series {

// A file under the system's temporary directory holding `text`, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& text, const std::string& name = "prices.csv") {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("morva-backtest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / name).string();
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// The given ticks, handed out at most `batch` at a time.
class FixedSource final : public PriceSource {
 public:
  explicit FixedSource(std::vector<Tick> ticks, size_t batch = 3)
      : ticks_(std::move(ticks)), batch_(batch) {}
  Result<size_t> Read(std::span<Tick> out) override {
    size_t n = 0;
    while (n < out.size() && n < batch_ && pos_ < ticks_.size()) out[n++] = ticks_[pos_++];
    return n;
  }

 private:
  std::vector<Tick> ticks_;
  size_t batch_;
  size_t pos_ = 0;
};

inline constexpr int64_t kSec = 1'000'000'000;
// 2024-05-10T17:00:00Z
inline constexpr int64_t kT0 = 1'715'360'400 * kSec;

// Prices one minute apart from kT0.
inline std::vector<Tick> MinuteTicks(const std::vector<double>& prices) {
  std::vector<Tick> out;
  for (size_t i = 0; i < prices.size(); ++i) {
    out.push_back(Tick{kT0 + static_cast<int64_t>(i) * 60 * kSec, prices[i]});
  }
  return out;
}

}  // namespace morva::series
