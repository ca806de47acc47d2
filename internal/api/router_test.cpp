/*
 * Checks routing and answers without sockets, by sending made-up requests through ServeRequest
 * against a small route table. The table-driven cases compare status, body and headers for each
 * outcome: a match, an unknown path, a wrong method, a bad target and a failing handler. Query
 * parsing and parseLimit are tested directly on a Request, with no router involved.
 */
#include "internal/api/router.h"
#include "internal/api/dispatch.h"

#include <gtest/gtest.h>

#include <string>

namespace morva::api {
namespace {

// A route table shaped like the service's: fixed paths, a wildcard route, a route that fails.
Router TestRouter() {
  Router router;
  router.Handle("GET /v1/prices/today", [](ResponseWriter& w, const Request&) {
    writeJSON(w, http::status::ok, json::Value::array());
  });
  router.Handle("GET /v1/prices/day/{date}", [](ResponseWriter& w, const Request& r) {
    json::Value v = json::Value::object();
    v["date"] = r.PathValue("date");
    writeJSON(w, http::status::ok, v);
  });
  router.Handle("GET /v1/fails", [](ResponseWriter& w, const Request&) {
    writeError(w, http::status::internal_server_error, "relation \"x\" does not exist");
  });
  // Throws instead of answering, to reach the plain 500 that replaces a failed handler's response.
  router.Handle("GET /v1/throws", [](ResponseWriter&, const Request&) -> void {
    throw std::runtime_error("boom");
  });
  router.Handle("GET /health", [](ResponseWriter& w, const Request&) {
    json::Value v = json::Value::object();
    v["status"] = "ok";
    writeJSON(w, http::status::ok, v);
  });
  return router;
}

ResponseWriter Serve(std::string_view method, std::string_view target) {
  // Built once and kept for the whole run, because requests hold labels that point into it. It is
  // const, so no case can alter the routes for the next.
  static const Router router = TestRouter();
  Request r = Request::Make(method, target);
  return ServeRequest(router, r);
}

std::string Header(const ResponseWriter& w, std::string_view name) {
  auto it = w.find(boost::beast::string_view(name.data(), name.size()));
  // The marker tells a missing header from one that is present but empty.
  return it == w.end() ? std::string("<absent>") : std::string(it->value());
}

void ExpectCORS(const ResponseWriter& w) {
  EXPECT_EQ(Header(w, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Header(w, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(Header(w, "Access-Control-Allow-Headers"), "Content-Type");
}

TEST(RouterTest, RoutesWholePathsAndAnswersEveryOutcomeWithCORS) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;  // exact, or empty to skip
  };
  const Case cases[] = {
      {"GET", "/v1/prices/today", 200, "[]\n"},
      {"GET", "/v1/prices/today?x=1", 200, "[]\n"},
      {"GET", "/v1/prices/today/", 404, "404 page not found\n"},
      {"GET", "/v1/prices/day/", 404, ""},
      {"GET", "/v1/prices/day/2024-01-15/", 404, ""},
      {"GET", "/v1/prices/day/a/b", 404, ""},
      {"GET", "/v1//prices/today", 404, ""},
      {"GET", "/v1/prices/day/2024-01-15", 200, "{\"date\":\"2024-01-15\"}\n"},
      {"GET", "/v1/prices/day/2024%2D01%2D15", 200, "{\"date\":\"2024-01-15\"}\n"},
      {"GET", "/v1/prices/day/a%3Cb", 200, "{\"date\":\"a\\u003cb\"}\n"},
      {"GET", "/v1/prices/day/%zz", 400, ""},
      // Deeper than every route: refused before any segment past the deepest is looked at.
      {"GET", "/v1/prices/day/a/%zz", 404, "404 page not found\n"},
      {"GET", std::string(1'000'000, '/'), 404, "404 page not found\n"},
      {"GET", "/health", 200, "{\"status\":\"ok\"}\n"},
      {"GET", "http://example.test/health", 200, "{\"status\":\"ok\"}\n"},
      {"GET", "/v1/health", 404, ""},
      {"GET", "/", 404, ""},
      {"GET", "*", 400, ""},
      {"POST", "/v1/prices/today", 405, "Method Not Allowed\n"},
      {"DELETE", "/v1/prices/day/2024-01-15", 405, ""},
      {"POST", "/nowhere", 404, ""},
      {"GET", "/v1/fails", 500, "{\"error\":\"relation \\\"x\\\" does not exist\"}\n"},
      {"GET", "/v1/throws", 500, "Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseWriter w = Serve(c.method, c.target);
    EXPECT_EQ(w.result_int(), static_cast<unsigned>(c.status));
    // An empty body means the case does not pin the text, not that the answer must be empty.
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body);
    }
    EXPECT_EQ(Header(w, "Content-Length"), std::to_string(w.body().size()));
    ExpectCORS(w);
    if (c.status == 405) {
      // The table holds only GET routes, and each of them also allows HEAD.
      EXPECT_EQ(Header(w, "Allow"), "GET, HEAD");
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(Header(w, "Content-Type"), "text/plain; charset=utf-8");
    }
    // The body test brings in the JSON 500 of /v1/fails and leaves out the plain-text 500 of
    // /v1/throws.
    if (c.status == 200 || c.body.starts_with("{")) {
      EXPECT_EQ(Header(w, "Content-Type"), "application/json");
    }
  }
}

TEST(RouterTest, OptionsIsAnsweredForAnyPathWithoutRouting) {
  // None of these is a route in the test table, and "*" would be a 400 with GET; all get 200
  // because OPTIONS is answered before matching.
  for (std::string target : {"/v1/trades/all", "/no/such/route", "*"}) {
    SCOPED_TRACE(target);
    ResponseWriter w = Serve("OPTIONS", target);
    EXPECT_EQ(w.result_int(), 200u);
    EXPECT_EQ(w.body(), "");
    EXPECT_EQ(Header(w, "Content-Length"), "0");
    EXPECT_EQ(Header(w, "Content-Type"), "<absent>");
    ExpectCORS(w);
  }
}

TEST(RouterTest, HeadIsServedLikeGetWithoutBody) {
  // The GET answer is the reference: its body is 16 bytes with the line feed, and HEAD must
  // announce that length while sending nothing.
  ResponseWriter get = Serve("GET", "/health");
  ResponseWriter head = Serve("HEAD", "/health");
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(Header(head, "Content-Length"), std::to_string(get.body().size()));
  EXPECT_EQ(Header(head, "Content-Type"), "application/json");
  // IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
  std::string date = Header(get, "Date");
  EXPECT_EQ(date.size(), 29u) << date;
  EXPECT_TRUE(date.ends_with(" GMT")) << date;
}

TEST(RouterTest, WriteJSONEscapesHtmlAndReplacesInvalidUtf8) {
  ResponseWriter w;
  json::Value v = json::Value::object();
  v["error"] = std::string("<b>&\xff");
  v["n"] = 1000.0;
  writeJSON(w, http::status::ok, v);
  EXPECT_EQ(w.body(), "{\"error\":\"\\u003cb\\u003e\\u0026\\ufffd\",\"n\":1000}\n");
}

TEST(RouterTest, QueryValueTakesTheFirstDecodedValue) {
  struct Case {
    std::string target;
    std::string want;
  };
  // A raw '+' decodes to a blank, while "%2B" gives a real plus. Pairs with a bad escape or a ';'
  // are skipped, so the next "limit" supplies the value.
  const Case cases[] = {
      {"/x", ""},
      {"/x?limit=5", "5"},
      {"/x?limit=5&limit=7", "5"},
      {"/x?other=1&limit=%2B7", "+7"},
      {"/x?limit=a+b", "a b"},
      {"/x?limit=%zz&limit=3", "3"},
      {"/x?limit=3;x=1&limit=4", "4"},
      {"/x?limit", ""},
      {"/x?limit=9#frag", "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Request::Make("GET", c.target).QueryValue("limit"), c.want);
  }
}

TEST(RouterTest, ParseLimitFallsBackTo100ForAnythingButAPositiveInteger) {
  struct Case {
    std::string query;
    int64_t want;
  };
  // Values are judged after decoding: "%205" arrives as " 5" and fails on the blank, and
  // "limit=+-5" arrives as " -5". In "limit=&limit=9" the first pair is well formed but empty, so
  // the 9 is never read. The two longest numbers sit on either side of the int64_t limit.
  const Case cases[] = {
      {"", 100},
      {"limit=", 100},
      {"limit=0", 100},
      {"limit=-5", 100},
      {"limit=-0", 100},
      {"limit=abc", 100},
      {"limit=2.5", 100},
      {"limit=%205", 100},
      {"limit=5%20", 100},
      {"limit=+", 100},
      {"limit=+-5", 100},
      {"limit=0x10", 100},
      {"limit=9223372036854775808", 100},
      {"limit=&limit=9", 100},
      {"limit=500", 500},
      {"limit=%2B7", 7},
      {"limit=007", 7},
      {"limit=9223372036854775807", INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Passes no fallback, so the default of 100 is tested as well.
    EXPECT_EQ(parseLimit(Request::Make("GET", "/v1/trades/all?" + c.query)), c.want);
  }
}

}  // namespace
}  // namespace morva::api
