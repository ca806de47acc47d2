#include "internal/api/price_json.h"

#include <charconv>

#include "internal/platform/json.h"

namespace morva::api {
namespace {

void appendPrice(std::string& out, const models::PricePoint& p) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, p.Timestamp.UnixMillis()).ptr;
  out += "{\"t\":";
  out.append(digits, end);
  out += ",\"p\":";
  json::AppendNumber(out, p.Price);
  out += '}';
}

// Room for a typical record ({"t":1734710400000,"p":2512.3456789} and a comma) so that a day's
// list grows its text once.
constexpr size_t kRecordSize = 40;

}  // namespace

std::string PriceJSON(const models::PricePoint& p) {
  std::string out;
  appendPrice(out, p);
  return out;
}

std::string PriceListJSON(const std::vector<models::PricePoint>& prices) {
  std::string out;
  out.reserve(2 + prices.size() * kRecordSize);
  out += '[';
  for (size_t i = 0; i < prices.size(); ++i) {
    if (i > 0) out += ',';
    appendPrice(out, prices[i]);
  }
  out += ']';
  return out;
}

}  // namespace morva::api
