#include "cmd/backtest/csv_source.h"

#include <cerrno>
#include <cstring>

namespace morva::backtest {
namespace {

constexpr size_t kChunk = 1 << 20;

}  // namespace

Result<std::unique_ptr<CsvSource>> CsvSource::Open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  return std::unique_ptr<CsvSource>(new CsvSource(path, f));
}

CsvSource::CsvSource(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}

CsvSource::~CsvSource() { std::fclose(file_); }

Result<bool> CsvSource::nextLine(std::string_view& line) {
  for (;;) {
    size_t nl = buffer_.find('\n', pos_);
    if (nl != std::string::npos) {
      line = std::string_view(buffer_).substr(pos_, nl - pos_);
      pos_ = nl + 1;
      return true;
    }
    if (eof_) {
      if (pos_ >= buffer_.size()) return false;
      line = std::string_view(buffer_).substr(pos_);  // a last line without its line end
      pos_ = buffer_.size();
      return true;
    }
    // Keep the unfinished line and append the next chunk to it.
    buffer_.erase(0, pos_);
    pos_ = 0;
    size_t have = buffer_.size();
    buffer_.resize(have + kChunk);
    size_t got = std::fread(buffer_.data() + have, 1, kChunk, file_);
    buffer_.resize(have + got);
    if (got < kChunk) {
      if (std::ferror(file_)) return Fail(Errorf("read %s: %s", path_, std::strerror(errno)));
      eof_ = true;
    }
  }
}

Result<size_t> CsvSource::Read(std::span<Tick> out) {
  size_t n = 0;
  while (n < out.size()) {
    std::string_view line;
    MORVA_TRY(bool more, nextLine(line));
    if (!more) break;
    ++lineNo_;
    auto row = lines_.Take(line);
    if (!row) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      return Fail(Errorf("%s line %d: %s: \"%s\"", path_, lineNo_, row.error().message(), line));
    }
    if (!*row) continue;
    out[n++] = Tick{(*row)->at_ms * 1'000'000, (*row)->price};
  }
  return n;
}

}  // namespace morva::backtest
