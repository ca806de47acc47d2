#include "internal/api/static_assets.h"

#include <string>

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
    w.body() = std::string(f.body);
    return;
  }
  writePlain(w, http::status::not_found, "404 page not found");
}

}  // namespace morva::api
