/*
 * Decides whether a write may commit by comparing its term's epoch with the stored one inside the
 * write's own transaction.
 */
#include "internal/repository/fence.h"

namespace morva::repository {

const Error kFenced = Error::Sentinel("this instance does not lead");

namespace {

// Share locks admit each other, so checked writes run side by side; only a change of epoch waits.
constexpr std::string_view kLockEpoch = "SELECT epoch FROM service_leader WHERE id = 1 FOR SHARE";

}  // namespace

Status CheckFence(db::Tx& tx, const Context& ctx, const Term& term) {
  const int64_t mine = term.Epoch();
  if (mine <= 0) {
    term.NoteRefusal();
    return Fail(kFenced);
  }
  MORVA_TRY(db::Rows rows, tx.Query(ctx, kLockEpoch));
  std::optional<int64_t> stored;
  if (rows.Next()) {
    MORVA_TRY(int64_t epoch, rows.row().Int(0));
    stored = epoch;
  }
  // An empty optional equals no number, so a missing row is refused too.
  if (stored == mine) return Ok();
  term.NoteRefusal();
  std::string now = stored ? Sprintf("epoch %d leads", *stored) : std::string("no epoch is stored");
  return Fail(Error::Wrap(Sprintf("write refused: it was made as epoch %d but %s", mine, now),
                          kFenced));
}

}  // namespace morva::repository
