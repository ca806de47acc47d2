/*
 * Compares AppendWireHead with Beast byte for byte: each case builds one answer, joins its head
 * and body, and expects the text Beast streams for the same answer.
 */
#include "internal/api/wire.h"

#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace morva::api {
namespace {

// What Beast's own serializer writes for the answer.
std::string BeastForm(const ResponseWriter& w) {
  std::ostringstream out;
  out << w;
  return out.str();
}

TEST(WireTest, AnswersReadAsBeastWritesThem) {
  struct Case {
    const char* name;
    unsigned version;
    http::status status;
    bool keep_alive;
    std::string body;
    bool head;  // a HEAD answer: a length but no body
  } cases[] = {
      {"json", 11, http::status::ok, true, R"({"t":1,"p":2})" "\n", false},
      {"closing", 11, http::status::not_found, false, "404 page not found\n", false},
      {"http/1.0 kept open", 10, http::status::internal_server_error, true, "x", false},
      {"empty", 11, http::status::ok, true, "", false},
      {"head", 11, http::status::ok, true, "[1,2,3]\n", true},
      {"unusual status", 11, http::status::request_header_fields_too_large, false, "431", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w;
    w.version(c.version);
    w.result(c.status);
    w.set(http::field::content_type, "application/json");
    w.set("Access-Control-Allow-Origin", "*");
    w.set("X-Custom", "a, b");
    w.body() = c.body;
    if (c.head) {
      // The length is read before the body is cleared, so the head announces 8 bytes for
      // "[1,2,3]\n" while none follow; prepare_payload would count the empty body.
      size_t length = w.body().size();
      w.body().clear();
      w.content_length(length);
    } else {
      w.prepare_payload();
    }
    // Comes after the version, which decides the Connection field: 1.0 has to say keep-alive to
    // stay open, 1.1 has to say close to end.
    w.keep_alive(c.keep_alive);
    std::string wire;
    AppendWireHead(wire, w);
    EXPECT_EQ(wire + w.body(), BeastForm(w));
  }
}

}  // namespace
}  // namespace morva::api
