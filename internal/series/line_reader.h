// Lines of a file read in bounded memory: a file without line feeds, or with one absurdly long
// line, costs a few kilobytes of buffer instead of being read whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace morva::series {

// `line` in double quotes for an error message, cut to its first few dozen bytes ("...").
std::string QuoteLine(std::string_view line);

class LineReader {
 public:
  // Reads `file`, which it does not own or close. Lines longer than `max_line` are not kept whole.
  LineReader(std::FILE* file, size_t max_line) : file_(file), max_(max_line) {}

  // The next line without its "\n", valid until the next call; false at the end of the file.
  // A line longer than max_line comes back cut to max_line + 1 bytes, so the caller sees that it
  // is too long, and is the last: the reader does not look for its end. Errors: the read's errno.
  Result<bool> Next(std::string_view& line);
  // The number of the line Next returned last, from 1.
  int64_t number() const { return number_; }

 private:
  std::FILE* file_;
  size_t max_;
  std::string buffer_;  // [pos_, buffer_.size()) is not yet consumed
  size_t pos_ = 0;
  bool eof_ = false;
  bool cut_ = false;  // a line was cut: nothing follows
  int64_t number_ = 0;
};

}  // namespace morva::series
