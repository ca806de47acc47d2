/*
 * Sends requests through ServeRequest, with no socket, to pin down the status and headers that
 * each access setting leads to. Serve adds the given headers to a request and runs it over the
 * routes of TwoRoutes; HeaderOf reads the headers of the answer. The cases stand in tables that
 * share one router and one Access, and SCOPED_TRACE names the case that failed.
 */
#include "internal/api/access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/dispatch.h"

namespace morva::api {
namespace {

// One case below changes only the last character, so a comparison that stopped short of the end
// would let it through.
constexpr const char* kToken = "s3cret-token-of-32-characters-xx";

// The first route takes the default guard, which asks for the token once one is set; the second is
// marked kOpen and answers without it.
Router TwoRoutes() {
  Router router;
  router.Handle("GET /v1/data", [](ResponseWriter& w, const Request&) {
    writeJSON(w, http::status::ok, json::Value::array());
  });
  router.Handle(
      "GET /", [](ResponseWriter& w, const Request&) { writePlain(w, http::status::ok, "page"); },
      Router::Guard::kOpen);
  return router;
}

// The headers go into a copy of the message, from which the final Request is built. A name given
// twice keeps only its last value, since set replaces.
ResponseWriter Serve(const Router& router, const Access& access, std::string_view method,
                     std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers) {
  Request r = Request::Make(method, target);
  HttpRequest message = r.message();
  for (const auto& [name, value] : headers) message.set(name, value);
  Request with(std::move(message), Context::Background());
  return ServeRequest(router, with, access);
}

// A missing header reads as the empty string, so an expected "" below means no header or an empty
// one.
std::string HeaderOf(const ResponseWriter& w, std::string_view name) {
  auto it = w.find(boost::beast::string_view(name.data(), name.size()));
  return it == w.end() ? std::string() : std::string(it->value());
}

TEST(AccessTest, WithATokenOnlyTheDashboardAndPreflightsAnswerWithoutIt) {
  const Router router = TwoRoutes();
  const Access access(AccessOptions{.token = kToken});
  const std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string authorization;  // empty: none sent
    unsigned status;
  } cases[] = {
      {"no token", "GET", "/v1/data", "", 401},
      {"HEAD without it", "HEAD", "/v1/data", "", 401},
      {"the token", "GET", "/v1/data", bearer, 200},
      {"scheme in any case", "GET", "/v1/data", std::string("bearer ") + kToken, 200},
      {"a wrong one", "GET", "/v1/data", "Bearer s3cret-token-of-32-characters-xy", 401},
      {"a prefix of it", "GET", "/v1/data", "Bearer s3cret", 401},
      {"the token and more", "GET", "/v1/data", bearer + "x", 401},
      {"another scheme", "GET", "/v1/data", std::string("Basic ") + kToken, 401},
      {"the bare token", "GET", "/v1/data", kToken, 401},
      {"the dashboard", "GET", "/", "", 200},
      {"a preflight", "OPTIONS", "/v1/data", "", 200},
      // Not found stays not found: it tells nothing.
      {"no such route", "GET", "/v1/nothing", "", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    ResponseWriter w = Serve(router, access, c.method, c.target, headers);
    EXPECT_EQ(w.result_int(), c.status);
    // Checked for the 401 and 404 cases too: without this header a browser would hide even the
    // error status from the page.
    EXPECT_EQ(HeaderOf(w, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(HeaderOf(w, "Access-Control-Allow-Headers"), "Content-Type, Authorization");
    if (c.status == 401) {
      // HEAD's answer keeps its length, not its body.
      if (c.method == std::string_view("GET")) {
        EXPECT_EQ(w.body(), "{\"error\":\"unauthorized\"}\n");
      }
      EXPECT_EQ(HeaderOf(w, "WWW-Authenticate"), "Bearer");
    }
  }
  // Without a token, as ever.
  ResponseWriter open = Serve(router, Access(), "GET", "/v1/data", {});
  EXPECT_EQ(open.result_int(), 200u);
  EXPECT_EQ(HeaderOf(open, "Access-Control-Allow-Headers"), "Content-Type");
}

TEST(AccessTest, ListedHostsAloneAreServedAndListedOriginsAloneMayRead) {
  const Router router = TwoRoutes();
  const Access access(AccessOptions{.origins = {"https://bot.example.com"},
                                    .hosts = {"localhost", "bot.example.com:443", "[::1]"}});
  struct Case {
    const char* name;
    std::string host;  // empty: no Host header
    unsigned status;
  } cases[] = {
      {"listed", "localhost", 200},
      {"listed, with a port", "localhost:3001", 200},
      {"in capitals, with the root dot", "LOCALHOST.", 200},
      {"listed with a port, asked without", "bot.example.com", 200},
      {"IPv6 in brackets", "[::1]:3001", 200},
      // A page whose name was rebound to this machine sends its own name.
      {"rebinding", "attacker.example", 421},
      {"a listed name inside another", "localhost.attacker.example", 421},
      {"none", "", 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.host.empty()) headers.emplace_back("Host", c.host);
    // OPTIONS, which otherwise gets 200 for any target, must be refused as well, so the Host check
    // has to come before the preflight answer.
    for (const char* method : {"GET", "OPTIONS"}) {
      ResponseWriter w = Serve(router, access, method, "/v1/data", headers);
      EXPECT_EQ(w.result_int(), c.status) << method;
    }
  }

  auto origin = [&](const char* from) {
    ResponseWriter w = Serve(router, access, "GET", "/v1/data", {{"Host", "localhost"}, {"Origin", from}});
    EXPECT_EQ(w.result_int(), 200u);
    // The answer differs by Origin, so Vary is expected for a refused origin too, or a cache could
    // hand one origin's answer to another. A refused origin still gets 200: it is the browser that
    // keeps the answer from the page.
    EXPECT_EQ(HeaderOf(w, "Vary"), "Origin");
    return HeaderOf(w, "Access-Control-Allow-Origin");
  };
  EXPECT_EQ(origin("https://bot.example.com"), "https://bot.example.com");
  EXPECT_EQ(origin("https://evil.example"), "");
  // Browsers send null for pages without an origin of their own, such as sandboxed frames; here it
  // is one more unlisted origin.
  EXPECT_EQ(origin("null"), "");
}

TEST(AccessTest, SplitListTrimsAndDropsEmptyEntries) {
  EXPECT_EQ(SplitList(" a, b ,,c ,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitList("").empty());
}

}  // namespace
}  // namespace morva::api
