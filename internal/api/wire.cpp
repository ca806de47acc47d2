/*
 * Builds the head by appending to the caller's string, so text already in it stays in front.
 */
#include "internal/api/wire.h"

#include <charconv>

namespace morva::api {
namespace {

void append(std::string& out, boost::beast::string_view text) { out.append(text.data(), text.size()); }

}  // namespace

void AppendWireHead(std::string& out, const ResponseWriter& w) {
  const unsigned version = w.version();
  char number[16];
  out += "HTTP/";
  // Beast keeps the version as major times ten plus minor: 11 gives "1.1", 10 gives "1.0".
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  // to_chars adds no terminating zero; the returned end pointer bounds the digits.
  out.append(number, std::to_chars(number, number + sizeof number, w.result_int()).ptr);
  out += ' ';
  append(out, w.reason());
  out += "\r\n";
  for (const auto& field : w.base()) {
    append(out, field.name_string());
    out += ": ";
    append(out, field.value());
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace morva::api
