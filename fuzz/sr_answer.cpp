// The S/R results answer on arbitrary bodies: the rows it reads and the analysis taken from
// them. Whatever it accepts is a range a grid can be centred on.
#include <cmath>

#include "fuzz/check.h"
#include "internal/external/dune.h"
#include "internal/strategy/sane_price.h"

using namespace morva;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rows = external::DecodeResultRows(fuzz::Text(data, size));
  if (!rows) return 0;
  for (const auto& row : *rows) MORVA_FUZZ_CHECK(row.is_object(), "every row is an object");
  auto sr = external::SRFromRows(*rows);
  if (!sr) {
    MORVA_FUZZ_CHECK(!sr.error().message().empty(), "a refused analysis says why");
    return 0;
  }
  MORVA_FUZZ_CHECK(std::isfinite(sr->Support) && std::isfinite(sr->Midpoint) &&
                       std::isfinite(sr->Resistance),
                   "the figures are finite");
  MORVA_FUZZ_CHECK(sr->Support <= sr->Midpoint && sr->Midpoint <= sr->Resistance &&
                       sr->Support < sr->Resistance,
                   "support, midpoint and resistance in order");
  MORVA_FUZZ_CHECK(strategy::InSanePriceRange(sr->Support) &&
                       strategy::InSanePriceRange(sr->Resistance),
                   "the range lies in the sane prices");
  json::Value out;
  to_json(out, *sr);
  (void)json::Encode(out);
  return 0;
}
