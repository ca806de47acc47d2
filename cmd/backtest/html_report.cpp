#include "cmd/backtest/html_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace morva::backtest {
namespace {

constexpr std::string_view kDataMark = "{{data}}";

}  // namespace

std::string EmbeddedJSON(const json::Value& data) {
  // Encode escapes <, >, & and the two JavaScript line separators by default: exactly what a
  // data block needs, since its text ends at the first "</script" whatever the JSON means.
  return json::Encode(data);
}

std::string ReportPage(const json::Value& data) {
  std::string_view page = ReportPageTemplate();
  const size_t at = page.find(kDataMark);
  std::string out;
  std::string body = EmbeddedJSON(data);
  out.reserve(page.size() + body.size());
  out.append(page.substr(0, at));
  out.append(body);
  // The bundle checks at build time that the mark is there; without it the page has no data.
  if (at != std::string_view::npos) out.append(page.substr(at + kDataMark.size()));
  return out;
}

Status WriteReport(const std::string& path, const json::Value& data) {
  const std::string page = ReportPage(data);
  // A report replaced while a browser has it open, or a run that fails half-way, leaves either
  // the old page or the new one, never a cut one.
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return Fail(Errorf("write %s: %s", path, std::strerror(errno)));
  bool ok = std::fwrite(page.data(), 1, page.size(), f) == page.size();
  int err = ok ? 0 : errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(Errorf("write %s: %s", path, std::strerror(err)));
  }
  return Ok();
}

}  // namespace morva::backtest
