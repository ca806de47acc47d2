// Waiting in tests for something another thread or process does, reading what it writes and
// counting it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace morva::testing {

// Polls `done` every `poll` until it holds (true) or `timeout` has passed (false).
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20),
               std::chrono::milliseconds poll = std::chrono::milliseconds(10));

// Reads `fd` (a socket or pipe) until `done` holds for the text read so far, the stream ends or
// `timeout` passes; returns the text read.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// How many times `needle` stands in `text`, overlapping ones included.
size_t CountOf(std::string_view text, std::string_view needle);

}  // namespace morva::testing
