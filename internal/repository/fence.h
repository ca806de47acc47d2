// Fencing of the trading tables' writes. Only the instance that leads may write them, and
// leading is an epoch stored in service_leader, raised by every takeover. Each write checks,
// inside its own transaction, that the stored epoch is still the one this instance took: an old
// leader cut off from the others, or paused long enough to be replaced, can never commit after
// the new one took over, whatever it believes about itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "internal/db/pool.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace morva::repository {

// A write refused because another instance leads now (or this one never did).
extern const Error kFenced;

// The epoch this instance writes under. Shared by the stores (which check it) and the
// leadership (which sets it); any thread may use it.
class WriteFence {
 public:
  // From now on writes go through under `epoch` (> 0).
  void Hold(int64_t epoch) { epoch_.store(epoch); }
  // 0 until the first Hold: every write is refused without asking the database.
  int64_t Epoch() const { return epoch_.load(); }

  // Set by a refused write, so the leadership learns of its loss from the writes too; true once
  // for each refusal seen since the last call.
  void NoteRefusal() { refused_.store(true); }
  bool TakeRefusal() { return refused_.exchange(false); }

 private:
  std::atomic<int64_t> epoch_{0};
  std::atomic<bool> refused_{false};
};

// Inside `tx`, as its last statement before COMMIT: Ok when the stored epoch is `fence`'s. The
// row stays share-locked until the transaction ends, so a takeover waits for a write that got
// past the check, and sees what it wrote. Otherwise an error that Is(kFenced), noted on the fence.
Status CheckFence(db::Tx& tx, const Context& ctx, WriteFence& fence);

}  // namespace morva::repository

namespace morva::repository {

// Runs `write` (called with the pool, or with a transaction: both take the same statements) as
// one write of the trading tables. Without a fence straight on the pool; with one in a transaction
// that ends with CheckFence.
template <typename Write>
auto WriteFenced(db::Pool& pool, const Context& ctx, WriteFence* fence, const Write& write)
    -> decltype(write(pool)) {
  if (fence == nullptr) return write(pool);
  MORVA_TRY(db::Tx tx, pool.Begin(ctx));
  auto written = write(tx);
  if (!written) return written;
  MORVA_RETURN_IF_ERROR(CheckFence(tx, ctx, *fence));
  MORVA_RETURN_IF_ERROR(tx.Commit(ctx));
  return written;
}

}  // namespace morva::repository
