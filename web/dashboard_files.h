// The dashboard's files as the build embeds them (generated from web/src/ by embed.cmake): the
// page as "/" and each asset under "/assets/".
#pragma once

#include <span>
#include <string_view>

namespace morva::web {

// One embedded file: its path as requested ("/" or "/assets/<name>"), its media type, its bytes
// and, when it compresses, the same bytes gzipped (empty otherwise).
struct StaticFile {
  std::string_view path;
  std::string_view contentType;
  std::string_view body;
  std::string_view gzipBody;
};

std::span<const StaticFile> EmbeddedDashboard();

}  // namespace morva::web
