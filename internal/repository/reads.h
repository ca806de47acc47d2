// Row decoders of the stores' reads, whichever driver runs the statement (db::Pool for the
// blocking reads, db::LoopPool for the event-loop ones): each turns the statement's result into
// the store's value, so a read that exists in both forms answers alike.
#pragma once

#include <optional>
#include <vector>

#include "internal/db/row.h"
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
