// Row decoders shared by the two forms of a store's reads, the blocking one over db::Pool and the
// event-loop one over db::LoopPool: each turns the statement's result into the store's value, so
// both forms answer alike.
#pragma once

#include <optional>
#include <vector>

#include "internal/db/loop_pool.h"
#include "internal/db/pool.h"
#include "internal/platform/error.h"

namespace morva::repository {

// The first row read by `Scan`; none when there is no row.
template <class T, Result<T> (*Scan)(const db::Row&)>
Result<std::optional<T>> OptionalFirst(Result<db::Rows> rows) {
  auto row = db::FirstRowOf(std::move(rows));
  if (!row) {
    if (row.error().Is(db::kNoRows)) return std::nullopt;
    return Fail(row.error());
  }
  MORVA_TRY(T value, Scan(*row));
  return value;
}

// Every row, read by `Collect`.
template <class T, Result<std::vector<T>> (*Collect)(db::Rows&)>
Result<std::vector<T>> All(Result<db::Rows> rows) {
  MORVA_TRY(db::Rows all, std::move(rows));
  return Collect(all);
}

}  // namespace morva::repository
