#include "internal/backtest/output/html_report.h"

#include "web/report_page.h"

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
  std::string_view page = web::ReportPageTemplate();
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

}  // namespace morva::backtest
