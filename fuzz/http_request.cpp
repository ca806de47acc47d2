// Request bytes as a client sends them, through the parser the API server reads with (its size
// limits, requests pipelined one after another in the same bytes), then the API's front (the
// default access, or a token with listed hosts and origins, as the input's length is even or
// odd), the route table and the service's own handlers. There is no database behind them: every store read
// fails at once, which sends the handlers down their error paths, the ones that log what the
// client sent.
//
// Beyond "no crash": no header of an answer may carry a line break (the client would see
// headers of its own making), the head must frame the body, and nothing a client sends may
// break a log write into more than one line or make it long.
#include <boost/beast/http/parser.hpp>

#include <memory>
#include <string>

#include "fuzz/check.h"
#include "internal/api/dispatch.h"
#include "internal/api/server.h"
#include "internal/api/wire.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

using namespace morva;
namespace http = boost::beast::http;

namespace {

// A line feed or carriage return inside a write, or a terminal escape, would let outside text
// forge log lines; a tab cannot.
void CheckLogWrite(log::Stream, std::string_view text) {
  // Two quoted texts at most, each cut at kQuoteLimit bytes and escaped (four bytes for one).
  MORVA_FUZZ_CHECK(text.size() < 10 * kQuoteLimit, "a log write is bounded");
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    bool line_end = c == '\n' && i + 1 == text.size();
    MORVA_FUZZ_CHECK(line_end || c == '\t' || (c >= 0x20 && c != 0x7f),
                     "a log write is one line without control characters");
  }
}

const api::Router& Routes() {
  static const auto server = [] {
    log::SetSink(&CheckLogWrite);
    api::HttpServerOptions options;
    return std::make_unique<api::Server>(nullptr, nullptr, 0, repository::NewStores(nullptr),
                                         options, [] { return std::string("up 1\n"); });
  }();
  return server->router();
}

const api::Access& Guarded() {
  static const api::Access access(api::AccessOptions{
      .token = "fuzz-token-0123456789",
      .origins = {"https://bot.example"},
      .hosts = {"localhost", "[::1]:3001"},
  });
  return access;
}

void CheckAnswer(const api::Request& r, const api::ResponseWriter& w) {
  MORVA_FUZZ_CHECK(w.result_int() >= 200 && w.result_int() < 600, "a final status");
  for (const auto& field : w.base()) {
    std::string_view value(field.value().data(), field.value().size());
    MORVA_FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                     "header values hold no line breaks");
  }
  auto length = w.find(http::field::content_length);
  MORVA_FUZZ_CHECK(length != w.end(), "every answer is framed by its length");
  if (r.method() != http::verb::head) {
    MORVA_FUZZ_CHECK(std::string_view(length->value().data(), length->value().size()) ==
                         std::to_string(w.body().size()),
                     "the length is the body's");
  } else {
    MORVA_FUZZ_CHECK(w.body().empty(), "HEAD has no body");
  }
  std::string head;
  api::AppendWireHead(head, w);
  MORVA_FUZZ_CHECK(head.starts_with("HTTP/") && head.ends_with("\r\n\r\n") &&
                       head.find("\r\n\r\n") == head.size() - 4,
                   "the head ends once, at its blank line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const api::Router& router = Routes();
  static const api::Access open;
  const api::Access& access = size % 2 == 0 ? open : Guarded();
  std::string_view bytes = fuzz::Text(data, size);
  // As on one keep-alive connection: each request parsed from what the one before left.
  for (int requests = 0; requests < 8 && !bytes.empty(); ++requests) {
    http::request_parser<http::string_body> parser;
    // The server's limits: no route takes a body.
    parser.header_limit(32 * 1024);
    parser.body_limit(0);
    // The header first, as the server reads it: a request with a Transfer-Encoding gets its 400
    // there and the connection ends, so nothing of it reaches a route.
    boost::beast::error_code ec;
    bytes.remove_prefix(parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec));
    if (ec || !parser.is_header_done()) return 0;
    if (parser.get().count(http::field::transfer_encoding) > 0) return 0;
    parser.eager(true);
    if (!parser.is_done()) {
      bytes.remove_prefix(parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec));
    }
    if (ec || !parser.is_done()) return 0;

    api::Request request(parser.release(), Context::Background());
    api::ResponseWriter w = api::ServeRequest(router, request, access);
    CheckAnswer(request, w);
  }
  return 0;
}
