/*
 * Elects one leader among instances sharing a PostgreSQL database: an advisory lock decides who
 * leads, and a table row records the holder under an epoch that rises with each term. TryLead
 * makes one try, checkLead tests a lead already held, and watch alternates between them on its own
 * thread, telling the roles of a win or loss. The lock belongs to the session of conn_, so a lead
 * is given up by dropping that connection. conn_ and term_ are used without a mutex, so TryLead
 * must not run beside the watcher.
 */
#include "internal/leader/leadership.h"

#include <utility>

#include "internal/platform/log.h"

namespace morva::leader {
namespace {

// Answers false at once when another session holds the lock. The server frees it when the session
// ends, even if the process dies.
constexpr std::string_view kTryLock = "SELECT pg_try_advisory_lock($1)";
// A role that cannot raise the epoch could take the lock and hold it from the instances that may
// trade; such an instance never tries for it.
constexpr std::string_view kMayLead =
    "SELECT has_table_privilege('service_leader', 'INSERT') AND "
    "has_table_privilege('service_leader', 'UPDATE')";
constexpr std::string_view kReadHolder =
    "SELECT epoch, holder_host, holder_pid, since FROM service_leader WHERE id = 1";
// One statement, so the epoch is raised and the holder recorded together, or neither.
constexpr std::string_view kRaiseEpoch =
    "INSERT INTO service_leader (id, epoch, holder_host, holder_pid, since) "
    "VALUES (1, 1, $1, $2, now()) "
    "ON CONFLICT (id) DO UPDATE SET epoch = service_leader.epoch + 1, "
    "holder_host = EXCLUDED.holder_host, holder_pid = EXCLUDED.holder_pid, since = EXCLUDED.since "
    "RETURNING epoch";
constexpr std::string_view kCheck = "SELECT 1";

std::string describe(const Holder& h) {
  return Sprintf("%s (pid %d) as epoch %d since %s", h.host, h.pid, h.epoch, h.since.RFC3339());
}

}  // namespace

Leadership::Leadership(Options options) : options_(std::move(options)) {}

Leadership::~Leadership() { Stop(); }

Result<std::optional<Holder>> Leadership::readHolder(const Context& ctx) {
  MORVA_TRY(db::Rows rows, conn_->Query(ctx, kReadHolder));
  // No row means that no term has been recorded yet.
  if (!rows.Next()) return std::nullopt;
  const db::Row& row = rows.row();
  Holder h;
  MORVA_TRY(h.epoch, row.Int(0));
  MORVA_TRY(h.host, row.Text(1));
  MORVA_TRY(h.pid, row.Int(2));
  MORVA_TRY(h.since, row.Timestamp(3));
  return h;
}

// Not to be called while leading: the same session would get the lock again and raise its own
// epoch.
Result<Attempt> Leadership::TryLead(const Context& ctx) {
  if (!conn_ || !conn_->Alive()) {
    conn_.reset();
    MORVA_TRY(auto conn, db::OwnConnection::Open(ctx, options_.database));
    conn_ = std::move(conn);
  }
  // The lambda gives the early returns of MORVA_TRY one place to land. Returning straight from
  // TryLead would keep a session that may already hold the lock.
  auto attempt = [&]() -> Result<Attempt> {
    MORVA_TRY(db::Row may, db::FirstRowOf(conn_->Query(ctx, kMayLead)));
    MORVA_TRY(bool mayLead, may.Bool(0));
    if (!mayLead) {
      Attempt out;
      out.readOnly = true;
      MORVA_TRY(out.previous, readHolder(ctx));
      return out;
    }
    MORVA_TRY(db::Row locked, db::FirstRowOf(conn_->Query(ctx, kTryLock, {db::Param::Int(kLockKey)})));
    MORVA_TRY(bool got, locked.Bool(0));
    Attempt out;
    // Read before the epoch is raised, so it names the leader being replaced. Without the lock it
    // may still name an earlier leader, while the new one has yet to record itself.
    MORVA_TRY(out.previous, readHolder(ctx));
    if (!got) return out;
    // Reached only with the lock held. An empty table gives epoch 1; a row at epoch 7 becomes 8.
    MORVA_TRY(db::Row raised,
              db::FirstRowOf(conn_->Query(ctx, kRaiseEpoch,
                                          {db::Param::Text(options_.host),
                                           db::Param::Int(options_.pid)})));
    MORVA_TRY(out.epoch, raised.Int(0));
    out.term = repository::Term(out.epoch);
    out.leading = true;
    return out;
  }();
  if (!attempt) {
    // Whatever the session holds goes with it.
    conn_.reset();
    return attempt;
  }
  // A try that went through, won or not, clears the note, so the same problem is printed again if
  // it returns.
  lastProblem_.reset();
  if (attempt->leading) {
    // A new term with a refusal note of its own: refusals of an earlier term are not this one's.
    term_ = attempt->term;
    // Stored before leading_, so a reader that sees leading_ true finds this term's epoch.
    epoch_.store(attempt->epoch);
    leading_.store(true);
    // takingOver_ is set when watch starts, so a lead won before that is logged as a plain start.
    if (takingOver_ && attempt->previous) {
      log::Printf("[LEADER] Took over as epoch %d from %s: resuming from the stored state\n",
                  attempt->epoch, describe(*attempt->previous));
    } else {
      log::Printf("[LEADER] Leading as epoch %d (%s, pid %d)\n", attempt->epoch, options_.host,
                  options_.pid);
    }
    shownHolder_.reset();
    return attempt;
  }
  if (attempt->readOnly) {
    if (!shownReadOnly_) {
      shownReadOnly_ = true;
      log::Println("[LEADER] Standing by: this database role may not write the lead "
                   "(service_leader); serving the API read-only, never trading");
    }
    return attempt;
  }
  shownReadOnly_ = false;
  // Standing by: said once for each leader, not at every try.
  const int64_t holder = attempt->previous ? attempt->previous->epoch : 0;
  // Zero stands for a missing row, as epochs start at 1. Epoch 5 is announced once, then nothing
  // until epoch 6 appears.
  if (shownHolder_ == holder) return attempt;
  shownHolder_ = holder;
  if (attempt->previous) {
    log::Printf("[LEADER] Standing by: %s leads; serving the API read-only\n",
                describe(*attempt->previous));
  } else {
    log::Println("[LEADER] Standing by: another instance is taking the lead; serving the API "
                 "read-only");
  }
  return attempt;
}

// Gives the reason the lead is lost, or nothing while it holds. The tests that need no query come
// first.
std::optional<std::string> Leadership::checkLead(const Context& ctx) {
  if (term_.TakeRefusal()) return "a write was refused: another instance took the lead";
  if (!conn_ || !conn_->Alive()) return "the lock connection is gone";
  auto [checkCtx, cancel] = Context::WithTimeout(ctx, options_.checkTimeout);
  auto answered = conn_->Query(checkCtx, kCheck);
  // Asks the caller's context, not checkCtx: a check that times out counts as a lost lead, a
  // shutdown does not.
  const bool ended = ctx.Done();
  cancel();
  if (answered || ended) return std::nullopt;
  return "the lock connection failed: " + answered.error().message();
}

void Leadership::giveUp() {
  // Cleared before the lock is freed, so this instance no longer reports the lead when another can
  // take it.
  leading_.store(false);
  // Closing the session frees the lock, should the server still count it as held.
  conn_.reset();
}

// A lead already held at the start is only checked; roles.lead is called just for leads won in
// this loop.
void Leadership::watch(const Context& ctx, const Roles& roles) {
  takingOver_ = true;
  for (;;) {
    if (leading_.load()) {
      if (ctx.WaitFor(options_.check)) return;
      auto lost = checkLead(ctx);
      if (!lost) continue;
      const int64_t epoch = term_.Epoch();
      giveUp();
      log::Printf("[LEADER] Lost the lead (epoch %d): %s; trading stopped, standing by\n", epoch,
                  *lost);
      // Runs after giveUp, so leading_ already reads false while the roles stop.
      roles.lose(epoch, *lost);
      continue;
    }
    if (ctx.WaitFor(options_.retry)) return;
    auto attempt = TryLead(ctx);
    if (!attempt) {
      if (ctx.Done()) return;
      // A server that stays away would print a line a second: only a new problem is printed.
      if (lastProblem_ != attempt.error().message()) {
        lastProblem_ = attempt.error().message();
        log::Printf("[LEADER] Cannot try for the lead: %s\n", *lastProblem_);
      }
      continue;
    }
    if (!attempt->leading) continue;
    if (auto started = roles.lead(attempt->term); !started) {
      giveUp();
      log::Printf("[LEADER] Could not start trading as epoch %d: %s; giving the lead up\n",
                  attempt->epoch, started.error().message());
      // Comes on top of the retry wait, leaving another instance time to take the freed lock.
      if (ctx.WaitFor(options_.pauseAfterFailedStart)) return;
    }
  }
}

// StopWatching must come between two calls, since assigning to a running std::thread ends the
// process.
void Leadership::Watch(const Context& ctx, Roles roles) {
  auto [watchCtx, cancel] = Context::WithCancel(ctx);
  stopWatching_ = std::move(cancel);
  watcher_ = std::thread([this, watchCtx, roles = std::move(roles)] { watch(watchCtx, roles); });
}

// Cancels before joining, or the join would wait for the caller's context to end. The lead is
// kept. Must not be called from the roles, which run on the watcher thread.
void Leadership::StopWatching() {
  if (stopWatching_) stopWatching_();
  if (watcher_.joinable()) watcher_.join();
}

void Leadership::Stop() {
  // Joined first, because the watcher uses conn_ and could win a new lead after giveUp.
  StopWatching();
  giveUp();
}

}  // namespace morva::leader
