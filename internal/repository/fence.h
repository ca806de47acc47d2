// Fencing of the trading tables' writes. Only the instance that leads may write them, and
// leading is an epoch stored in service_leader, raised by every lead taken. Each write checks,
// inside its own transaction, that the stored epoch is still the one its term was started with:
// an old leader cut off from the others, paused long enough to be replaced, or a loop of its own
// earlier term still finishing, can never commit once a later term began, whatever it believes
// about itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "internal/db/pool.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace morva::repository {

// A write refused because another term leads now (or none was ever held).
extern const Error kFenced;

// One trading term: the epoch one lead was taken with. The leadership makes a Term for every lead
// and hands it to what it starts for that lead; every write made for the term is checked against
// its epoch, never against whatever this instance holds at the time of the write, so a write of
// an earlier term is refused even when this same instance leads again. A Term's epoch never
// changes. Copies share one note of refusals, through which the leadership learns that its term
// was fenced off. Any thread may use a Term.
class Term {
 public:
  // No term (a standby, or an instance that never led): every write is refused without asking
  // the database.
  Term() = default;
  explicit Term(int64_t epoch) : epoch_(epoch) {}

  int64_t Epoch() const { return epoch_; }

  // Set by a refused write; true once for each refusal seen since the last call.
  void NoteRefusal() const { refused_->store(true); }
  bool TakeRefusal() const { return refused_->exchange(false); }

 private:
  int64_t epoch_ = 0;
  std::shared_ptr<std::atomic<bool>> refused_ = std::make_shared<std::atomic<bool>>(false);
};

// Inside `tx`, as its last statement before COMMIT: Ok when the stored epoch is `term`'s. The
// row stays share-locked until the transaction ends, so a takeover waits for a write that got
// past the check, and sees what it wrote. Otherwise an error that Is(kFenced), noted on `term`.
Status CheckFence(db::Tx& tx, const Context& ctx, const Term& term);

// Runs `write` (called with the pool, or with a transaction: both take the same statements) as
// one write of the trading tables. Without a term straight on the pool; with one in a transaction
// that ends with CheckFence.
template <typename Write>
auto WriteFenced(db::Pool& pool, const Context& ctx, const std::optional<Term>& term,
                 const Write& write) -> decltype(write(pool)) {
  if (!term) return write(pool);
  MORVA_TRY(db::Tx tx, pool.Begin(ctx));
  auto written = write(tx);
  if (!written) return written;
  MORVA_RETURN_IF_ERROR(CheckFence(tx, ctx, *term));
  MORVA_RETURN_IF_ERROR(tx.Commit(ctx));
  return written;
}

}  // namespace morva::repository
