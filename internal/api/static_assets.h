// The dashboard's files, compiled into the binary: the page at "/" and its assets under
// "/assets/", whose names carry a hash of their content. Serve answers one request for them with
// the headers a browser needs to cache the assets for good while it always revalidates the page,
// and to run nothing the page did not load from this origin. Immutable after construction.
#pragma once

#include <span>
#include <string_view>

#include "internal/api/router.h"
#include "web/dashboard_files.h"

namespace morva::api {

using web::StaticFile;
// The files built from web/ into this binary.
using web::EmbeddedDashboard;

// Whether an Accept-Encoding value admits gzip (listed, or "*", without q=0).
bool AcceptsGzip(std::string_view acceptEncoding);

class StaticAssets {
 public:
  explicit StaticAssets(std::span<const StaticFile> files) : files_(files) {}

  // The page for "/", the asset for "/assets/{name}" (gzipped for a client that accepts gzip);
  // the router's plain 404 for anything else.
  void Serve(ResponseWriter& w, const Request& r) const;

 private:
  std::span<const StaticFile> files_;
};

}  // namespace morva::api
