// printf-style formatting for log lines and error texts. Accepts %v (a value's plain text,
// written as %s) besides the usual verbs.
//
// A literal format is checked against the argument types at compile time: a conversion that does
// not fit its argument (%d of a string, %f of an int), too few or too many arguments, or an
// unknown conversion is a compile error. A format made at run time goes in RuntimeFormat(...);
// such a format that does not fit its arguments yields the format text with a marker instead of
// throwing, so a bad log line cannot end the process.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/printf.h>

namespace morva {

namespace detail {

// Rewrites %v to %s (leaving %% alone).
std::string TranslateVerbs(std::string_view format);

// What a conversion may take.
enum class ArgKind { kInteger, kFloat, kText, kPointer, kOther };

template <typename T>
consteval ArgKind KindOf() {
  using U = std::remove_cv_t<std::decay_t<T>>;
  if constexpr (std::is_integral_v<U>) {
    return ArgKind::kInteger;  // bool and char included: printf takes them as integers
  } else if constexpr (std::is_floating_point_v<U>) {
    return ArgKind::kFloat;
  } else if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>) {
    return ArgKind::kText;
  } else if constexpr (std::is_pointer_v<U>) {
    return ArgKind::kPointer;
  } else {
    return ArgKind::kOther;
  }
}

// Whether `conversion` (the letter that ends a printf directive) takes an argument of `kind`.
// %s and %v take any value with a plain text.
constexpr bool Takes(char conversion, ArgKind kind) {
  switch (conversion) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'c':
      return kind == ArgKind::kInteger;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      return kind == ArgKind::kFloat;
    case 'p':
      return kind == ArgKind::kPointer || kind == ArgKind::kText;
    case 's': case 'v':
      return true;
    default:
      return false;
  }
}

// Whether `format` fits arguments of `kinds`: every directive is
// %[flags][width][.precision][length]conversion, a * width or precision takes an integer, and
// the arguments are used up exactly.
constexpr bool FormatFits(std::string_view format, const ArgKind* kinds, size_t count) {
  size_t next = 0;
  auto take = [&](auto&& fits) {
    if (next >= count || !fits(kinds[next])) return false;
    ++next;
    return true;
  };
  auto isInteger = [](ArgKind k) { return k == ArgKind::kInteger; };
  // A width or precision: digits, or a * that takes an integer argument.
  auto number = [&](size_t& i) {
    if (i < format.size() && format[i] == '*') {
      ++i;
      return take(isInteger);
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    return true;
  };
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i >= format.size()) return false;
    if (format[i] == '%') continue;
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos) {
      ++i;
    }
    if (!number(i)) return false;
    if (i < format.size() && format[i] == '.' && !number(++i)) return false;
    while (i < format.size() && std::string_view("hlLqjzt").find(format[i]) != std::string_view::npos) {
      ++i;
    }
    if (i >= format.size()) return false;
    const char conversion = format[i];
    if (!take([&](ArgKind k) { return Takes(conversion, k); })) return false;
  }
  return next == count;
}

template <typename... Args>
constexpr bool FormatFits(std::string_view format) {
  constexpr ArgKind kinds[] = {KindOf<Args>()..., ArgKind::kOther};
  return FormatFits(format, kinds, sizeof...(Args));
}

// Not constexpr: reaching it while checking a literal format is the compile error.
void FormatStringDoesNotFitItsArguments();

template <typename... Args>
std::string Format(std::string_view format, const Args&... args) {
  std::string translated = TranslateVerbs(format);
  try {
    return fmt::sprintf(translated, args...);
  } catch (const std::exception& e) {
    return translated + " [format error: " + e.what() + "]";
  }
}

}  // namespace detail

// A format made at run time, checked only when it is used.
struct RuntimeFormat {
  explicit RuntimeFormat(std::string_view text) : text(text) {}
  std::string_view text;
};

// A format for arguments of types Args: a literal checked at compile time, or a RuntimeFormat.
template <typename... Args>
class FormatString {
 public:
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& literal) : text_(literal) {
    if (!detail::FormatFits<Args...>(text_)) detail::FormatStringDoesNotFitItsArguments();
  }
  FormatString(RuntimeFormat runtime) : text_(runtime.text) {}

  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

template <typename... Args>
std::string Sprintf(FormatString<std::type_identity_t<Args>...> format, const Args&... args) {
  return detail::Format(format.text(), args...);
}

}  // namespace morva
