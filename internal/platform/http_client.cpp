#include "internal/platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "internal/platform/text.h"
#include "internal/platform/url.h"

namespace morva::http {
namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsTokenChar(char c) {
  if (IsAsciiAlnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Per-exchange state shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const Context* ctx = nullptr;
  const Request* request = nullptr;
  size_t max_body = 0;
  Response response;
  bool over_cap = false;
  bool skip_body = false;
  char error[CURL_ERROR_SIZE] = {};
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->skip_body) return 0;  // stops the transfer; recognised as success afterwards
  if (t->response.body.size() + n > t->max_body) {
    t->over_cap = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a 1xx): keep only the final headers.
    t->response.headers.Clear();
    return n;
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && t->request->want_body &&
        !t->request->want_body(static_cast<int>(code))) {
      t->skip_body = true;
    }
    return n;
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.Add(std::string(Trim(trimmed.substr(0, colon))),
                          std::string(Trim(trimmed.substr(colon + 1))));
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

// Lets the Context's end wake the transfer loop from another thread. The callback may run while
// the exchange is being torn down, so the multi handle is reached only under the lock.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

Status GlobalInit() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return Fail(Errorf("curl init: %s", curl_easy_strerror(code)));
  return Ok();
}

Result<Request> NewRequest(std::string method, std::string url, std::string body) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) {
    return Fail(Errorf("invalid method \"%s\"", method));
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return Fail("invalid URL: out of memory");
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(Errorf("invalid URL: %s", curl_url_strerror(rc)));
  char* scheme = nullptr;
  std::string scheme_text;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    scheme_text = scheme;
    curl_free(scheme);
  }
  if (scheme_text != "http" && scheme_text != "https") {
    return Fail(Errorf("unsupported protocol scheme \"%s\"", scheme_text));
  }
  char* host = nullptr;
  bool has_host = false;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    has_host = host[0] != '\0';
    curl_free(host);
  }
  if (!has_host) return Fail("invalid URL: no host");
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

namespace {

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The request's headers as libcurl takes them. libcurl adds "Accept: */*" and, for larger bodies,
// "Expect: 100-continue" on its own; neither is wanted: peers see exactly the headers the caller
// set.
HeaderList BuildHeaderList(const Headers& headers) {
  curl_slist* list = nullptr;
  if (!headers.Has("Accept")) list = curl_slist_append(list, "Accept:");
  if (!headers.Has("Expect")) list = curl_slist_append(list, "Expect:");
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  return HeaderList(list);
}

// Sets options one after the other and keeps the first failure.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}
  template <typename T>
  void operator()(CURLoption option, T value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

// Only http and https, certificates verified, no redirects.
void SetTransportOptions(OptionSetter& set, const Request& request,
                         const ClientOptions& options) {
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  set(CURLOPT_PROTOCOLS_STR, "http,https");
#else
  set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  set(CURLOPT_FOLLOWLOCATION, 0L);
  if (options.timeout.count() > 0) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());
}

// The method and, where one goes with it, the body.
void SetMethodOptions(OptionSetter& set, const Request& request) {
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
  }
}

// Routes libcurl's callbacks and error text to the transfer state.
void SetCallbackOptions(OptionSetter& set, Transfer& t) {
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  set(CURLOPT_XFERINFODATA, &t);
  set(CURLOPT_ERRORBUFFER, t.error);
}

Status Configure(CURL* easy, const Request& request, const ClientOptions& options,
                 const HeaderList& headers, Transfer& t) {
  OptionSetter set(easy);
  SetTransportOptions(set, request, options);
  set(CURLOPT_HTTPHEADER, headers.get());
  SetMethodOptions(set, request);
  SetCallbackOptions(set, t);
  if (set.code() != CURLE_OK) {
    return Fail(Errorf("curl setup: %s", curl_easy_strerror(set.code())));
  }
  return Ok();
}

// How the transfer loop ended: `finished` with libcurl's `result`, or stopped before that.
struct Outcome {
  bool finished = false;
  CURLcode result = CURLE_OK;
};

// Drives the transfer until libcurl reports it done or the Context ends; the Context's end wakes
// the wait at once instead of at the next poll timeout.
Result<Outcome> Run(const Context& ctx, CURL* easy) {
  MultiHandle multi(curl_multi_init());
  if (!multi) return Fail("curl: cannot create a transfer");
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    return Fail("curl: cannot start the transfer");
  }
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  // Teardown order matters: the Context callback must be gone (or unable to reach the multi
  // handle) before the handles are freed.
  struct Cleanup {
    std::shared_ptr<Waker> waker;
    CURLM* multi;
    CURL* easy;
    ~Cleanup() {
      waker->Detach();
      curl_multi_remove_handle(multi, easy);
    }
  } cleanup{waker, multi.get(), easy};
  CallbackRegistration on_done = ctx.OnDone([waker] { waker->Wake(); });

  Outcome outcome;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return Fail(Errorf("curl: %s", curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        outcome.finished = true;
        outcome.result = msg->data.result;
      }
    }
    if (outcome.finished || running == 0) break;
    if (ctx.Done()) break;
    mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return Fail(Errorf("curl: %s", curl_multi_strerror(mc)));
  }
  return outcome;
}

// Turns the end of the transfer into the answer or the error the caller sees. A body refused by
// want_body or over the cap stops libcurl with a write error; only the second one is a failure.
Result<Response> Finish(const Context& ctx, const Outcome& outcome, Transfer& t,
                        size_t max_body_bytes) {
  if (!outcome.finished || (outcome.result == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail("curl: transfer ended unexpectedly");
  }
  if (outcome.result == CURLE_WRITE_ERROR && t.over_cap) {
    return Fail(Errorf("response body exceeds %d bytes", max_body_bytes));
  }
  if (outcome.result != CURLE_OK && !(outcome.result == CURLE_WRITE_ERROR && t.skip_body)) {
    // libcurl's detail can quote the peer (a certificate's subject name, a malformed header), so
    // it is escaped before it can reach a log line.
    if (t.error[0] != '\0') return Fail(ForLog(t.error));
    return Fail(std::string(curl_easy_strerror(outcome.result)));
  }
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = static_cast<int>(code);
  if (t.skip_body) t.response.body.clear();
  return std::move(t.response);
}

}  // namespace

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  if (auto err = ctx.Err()) return Fail(*err);
  MORVA_RETURN_IF_ERROR(GlobalInit());

  // Declared before the handle, so everything libcurl points at outlives it.
  Transfer t;
  HeaderList headers = BuildHeaderList(request.headers);
  EasyHandle easy(curl_easy_init());
  if (!easy) return Fail("curl: cannot create a transfer");
  t.easy = easy.get();
  t.ctx = &ctx;
  t.request = &request;
  t.max_body = options_.max_body_bytes;

  MORVA_RETURN_IF_ERROR(Configure(easy.get(), request, options_, headers, t));
  Result<Outcome> outcome = Run(ctx, easy.get());
  if (!outcome) return Fail(outcome.error());
  return Finish(ctx, *outcome, t, options_.max_body_bytes);
}

bool InClearToAnotherHost(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return false;
  if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return false;
  }
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK) {
      out = text;
      curl_free(text);
    }
    return out;
  };
  if (!EqualsIgnoreCase(part(CURLUPART_SCHEME), "http")) return false;
  std::string host = part(CURLUPART_HOST);
  if (EqualsIgnoreCase(host, "localhost") || host == "[::1]") return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) != 127;
  }
  return true;
}

std::string EscapePathSegment(std::string_view text) { return PercentEncode(text, "-_~"); }

}  // namespace morva::http
