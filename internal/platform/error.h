// Error values with context. An Error is a message plus an optional cause; wrapping prefixes the
// cause's message ("bot init: <cause>") and keeps the cause reachable so callers can test for a
// particular sentinel anywhere in the chain with Is(). Copies are cheap (shared, immutable nodes).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/format.h"

namespace morva {

class Error {
 public:
  // An empty Error carries the message "unknown error"; prefer a real message.
  Error();
  explicit Error(std::string message);

  // A sentinel is an error with an identity: Is() recognises it (and errors that wrap it).
  static Error Sentinel(std::string message);
  // "context: <cause message>", with cause kept in the chain.
  static Error Wrap(std::string_view context, const Error& cause);
  // `err` with its message unchanged and `kind` (a sentinel) put in its chain, so that Is(kind)
  // holds beside every error `err` is: for a class of failures that callers treat alike.
  static Error Mark(const Error& err, const Error& kind);

  const std::string& message() const;
  // The wrapped error, or nullptr.
  const Error* cause() const;
  // True when this error or any error it wraps is `target` (a sentinel) itself.
  bool Is(const Error& target) const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node);
  std::shared_ptr<const Node> node_;
  std::shared_ptr<const Error> cause_;
};

// printf-style construction: Errorf("status %d", code); a literal format is checked against its
// arguments at compile time.
template <typename... Args>
Error Errorf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  return Error(Sprintf<Args...>(format, args...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace morva

#define MORVA_CONCAT_INNER(a, b) a##b
#define MORVA_CONCAT(a, b) MORVA_CONCAT_INNER(a, b)

// MORVA_TRY(auto value, expression): evaluates a Result, returns its error from the enclosing
// function, or binds the value.
#define MORVA_TRY(decl, expr) MORVA_TRY_IMPL(MORVA_CONCAT(morva_try_, __LINE__), decl, expr)
#define MORVA_TRY_IMPL(tmp, decl, expr)                  \
  auto tmp = (expr);                                     \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

// MORVA_RETURN_IF_ERROR(status_expression)
#define MORVA_RETURN_IF_ERROR(expr)                                   \
  do {                                                                \
    auto morva_status_ = (expr);                                      \
    if (!morva_status_) return std::unexpected(std::move(morva_status_).error()); \
  } while (0)
