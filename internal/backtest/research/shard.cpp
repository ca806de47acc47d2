/*
 * Splits the text at its first slash and checks the numbers, so a returned Shard has index below
 * count and Holds never divides by zero.
 */
#include "internal/backtest/research/shard.h"

#include "internal/platform/format.h"
#include "internal/platform/number.h"

namespace morva::backtest {

Result<Shard> ParseShard(std::string_view text) {
  auto bad = [&](std::string_view why) { return Fail(Errorf("bad --shard %s: %s", text, why)); };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad("want K/N, the K-th of N shards from 0");
  auto k = ParseUnsigned(text.substr(0, slash));
  auto n = ParseUnsigned(text.substr(slash + 1));
  if (!k || !n) return bad("want K/N, the K-th of N shards from 0");
  if (*n == 0 || *n > 1'000'000) return bad("N must be 1 to 1000000");
  // 4/4 is refused: remainders modulo 4 stop at 3, so that shard would hold nothing.
  if (*k >= *n) return bad("K counts from 0 and must be below N");
  return Shard{static_cast<size_t>(*k), static_cast<size_t>(*n)};
}

}  // namespace morva::backtest
