/*
 * Splits a C file stream into lines out of one reused buffer, refilled by a chunk whenever it
 * holds no complete line, and quotes lines for error messages.
 */
#include "internal/series/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morva::series {
namespace {

constexpr size_t kChunk = 1 << 20;
constexpr size_t kQuoted = 48;

}  // namespace

std::string QuoteLine(std::string_view line) {
  if (line.size() <= kQuoted) return "\"" + std::string(line) + "\"";
  // A three-byte character starting at byte 47 moves the cut from 48 to 47, so it is left out
  // whole.
  size_t cut = kQuoted;
  // Never split a UTF-8 sequence: back up over its continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + std::string(line.substr(0, cut)) + "...\"";
}

Result<bool> LineReader::Next(std::string_view& line) {
  if (cut_) return false;
  for (;;) {
    size_t nl = buffer_.find('\n', pos_);
    size_t end = nl == std::string::npos ? buffer_.size() : nl;
    // Tested before looking for a line end or reading more, so an unfinished line never carries
    // more than max_ bytes into a refill.
    if (end - pos_ > max_) {
      line = std::string_view(buffer_).substr(pos_, max_ + 1);
      ++number_;
      cut_ = true;
      return true;
    }
    if (nl != std::string::npos || eof_) {
      // Text ending in a line feed gives no extra empty line, while an unterminated last line is
      // still returned.
      if (nl == std::string::npos && pos_ >= buffer_.size()) return false;
      line = std::string_view(buffer_).substr(pos_, end - pos_);
      ++number_;
      pos_ = nl == std::string::npos ? buffer_.size() : nl + 1;
      return true;
    }
    // Keep the unfinished line, at most max_ bytes, and append the next chunk to it.
    buffer_.erase(0, pos_);
    pos_ = 0;
    size_t have = buffer_.size();
    buffer_.resize(have + kChunk);
    size_t got = std::fread(buffer_.data() + have, 1, kChunk, file_);
    buffer_.resize(have + got);
    // A short read means end of file or an error, which only ferror tells apart.
    if (got < kChunk) {
      if (std::ferror(file_)) return Fail(Error(std::strerror(errno)));
      eof_ = true;
    }
  }
}

}  // namespace morva::series
