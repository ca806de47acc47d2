// Line-atomic logging to standard output and standard error. Each call writes its text with one
// write under a lock and unbuffered, so lines from several threads never interleave and nothing
// is lost when the process ends abruptly. Tests replace the destination with a sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/format.h"

namespace morva::log {

enum class Stream { kOut, kErr };

// Writes `text` exactly as given (callers include their own line ends).
void Write(Stream stream, std::string_view text);

inline void Println(std::string_view line) { Write(Stream::kOut, std::string(line) + "\n"); }

// printf-style writes; a literal format is checked against its arguments at compile time.
template <typename... Args>
void Printf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  Write(Stream::kOut, morva::Sprintf<Args...>(format, args...));
}

template <typename... Args>
void Eprintf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  Write(Stream::kErr, morva::Sprintf<Args...>(format, args...));
}

// Replaces the destination of every write (nullptr restores the real streams). The sink is called
// under the log lock, so it sees whole writes in order.
using Sink = std::function<void(Stream, std::string_view)>;
void SetSink(Sink sink);

// Ends the process at once with `status`: no destructors, no atexit handlers. Safe because every
// log write has already reached the kernel.
[[noreturn]] void ExitNow(int status);

}  // namespace morva::log
