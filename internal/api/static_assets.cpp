#include "internal/api/static_assets.h"

#include <string>

#include "internal/platform/text.h"

namespace morva::api {
namespace {

// Scripts, styles, images, data and frames only from this origin; nothing inline, no plugins, no
// framing by other sites, no form posts anywhere.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// An asset's name changes with its content, so a cached copy never goes stale.
constexpr std::string_view kAssetCache = "public, max-age=31536000, immutable";
// The page names the current assets: always ask before using a cached copy.
constexpr std::string_view kPageCache = "no-cache";

boost::beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

bool AcceptsGzip(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    size_t comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? "" : acceptEncoding.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = Trim(item.substr(0, semi));
    if (!EqualsIgnoreCase(coding, "gzip") && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = Trim(item.substr(semi + 1));
    // "q=0", "q=0.0", "q=0.000": refused; any other weight admits it.
    if (param.size() < 3 || !EqualsIgnoreCase(param.substr(0, 2), "q=")) return true;
    if (param.substr(2).find_first_not_of("0.") != std::string_view::npos) return true;
  }
  return false;
}

void StaticAssets::Serve(ResponseWriter& w, const Request& r) const {
  std::string path = r.PathValue("name").empty() ? "/" : "/assets/" + r.PathValue("name");
  for (const StaticFile& f : files_) {
    if (f.path != path) continue;
    w.result(http::status::ok);
    w.set(http::field::content_type, bsv(f.contentType));
    w.set(http::field::cache_control, bsv(path == "/" ? kPageCache : kAssetCache));
    w.set("Content-Security-Policy", bsv(kContentSecurityPolicy));
    w.set("X-Content-Type-Options", "nosniff");
    w.set("Referrer-Policy", "no-referrer");
    if (f.gzipBody.empty()) {
      w.body() = std::string(f.body);
      return;
    }
    w.set(http::field::vary, "Accept-Encoding");
    auto accept = r.message()[http::field::accept_encoding];
    if (AcceptsGzip(std::string_view(accept.data(), accept.size()))) {
      w.set(http::field::content_encoding, "gzip");
      w.body() = std::string(f.gzipBody);
    } else {
      w.body() = std::string(f.body);
    }
    return;
  }
  writePlain(w, http::status::not_found, "404 page not found");
}

}  // namespace morva::api
