// Two instances on one database: one leads, the other stands by; the lead passes on when its
// holder gives it up or loses its session, each lead raises the epoch and is a term of its own,
// and an earlier term's writes are refused from then on.
#include "internal/leader/leadership.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/repository/price.h"
#include "internal/testing/postgres.h"
#include "internal/testing/wait.h"

namespace morva::leader {
namespace {

using namespace std::chrono_literals;
using morva::testing::QueryInt;
using morva::testing::TestDatabase;

// A price written through a store of `term`.
bool WritePrice(const repository::Term& term) {
  return repository::NewPriceRepo(TestDatabase::Get().Pool(), nullptr, term)
      ->Record(Context::Background(), 2000, Time::Now())
      .has_value();
}

// One instance's side: its lead and the term of the last lead it took.
struct Instance {
  explicit Instance(const std::string& name, std::chrono::milliseconds retry = 100ms) {
    auto config = db::ParsePoolConfig(TestDatabase::Get().DSN());
    EXPECT_TRUE(config.has_value());
    Leadership::Options options;
    options.database = config.value_or(db::PoolConfig{});
    options.host = name;
    options.pid = 1;
    options.retry = retry;
    options.check = 100ms;
    options.pauseAfterFailedStart = 100ms;
    lead = std::make_unique<Leadership>(options);
  }

  Result<Attempt> TryLead() {
    auto attempt = lead->TryLead(Context::Background());
    if (attempt && attempt->leading) term = attempt->term;
    return attempt;
  }
  bool WritePrice() { return leader::WritePrice(term); }

  // Tries for the lead until it is taken (or an attempt fails): the server frees a closed
  // session's lock as its backend exits, a moment after the close.
  Result<Attempt> LeadOnceFree() {
    Result<Attempt> attempt = Attempt{};
    morva::testing::WaitUntil(
        [&] {
          attempt = TryLead();
          return !attempt || attempt->leading;
        },
        10s);
    return attempt;
  }

  std::unique_ptr<Leadership> lead;
  repository::Term term;
};

// The role changes one instance went through, as its callbacks saw them.
struct Changes {
  std::mutex mu;
  std::vector<std::string> seen;
  repository::Term term;  // the last one `lead` was handed
  Status leadResult = Ok();

  Leadership::Roles Roles() {
    return {.lead =
                [this](const repository::Term& t) {
                  std::lock_guard lock(mu);
                  seen.push_back("lead " + std::to_string(t.Epoch()));
                  term = t;
                  return leadResult;
                },
            .lose =
                [this](int64_t epoch, const std::string&) {
                  std::lock_guard lock(mu);
                  seen.push_back("lose " + std::to_string(epoch));
                }};
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  repository::Term Term() {
    std::lock_guard lock(mu);
    return term;
  }
};

class LeadershipTest : public morva::testing::PgTest {};

TEST_F(LeadershipTest, OneLeadsTheOtherStandsByAndTheOldEpochIsFencedAfterATakeover) {
  Instance a("a"), b("b");
  auto first = a.TryLead();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->leading);
  EXPECT_EQ(first->epoch, 1);
  EXPECT_FALSE(first->previous.has_value());

  auto second = b.TryLead();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_FALSE(second->leading);
  ASSERT_TRUE(second->previous.has_value());
  EXPECT_EQ(second->previous->host, "a");
  EXPECT_EQ(second->previous->epoch, 1);
  EXPECT_TRUE(a.WritePrice());
  EXPECT_FALSE(b.WritePrice());

  // b stays a standby for as long as a holds the lock, then takes it with the next epoch.
  ASSERT_FALSE(b.lead->TryLead(Context::Background()).value().leading);
  a.lead->Stop();
  auto taken = b.LeadOnceFree();
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  EXPECT_TRUE(taken->leading);
  EXPECT_EQ(taken->epoch, 2);
  EXPECT_EQ(taken->previous->host, "a");
  EXPECT_TRUE(b.WritePrice());
  // Whatever of a's term still runs is refused.
  EXPECT_FALSE(a.WritePrice());
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM price_history"), 2);
}

// A loop of this instance's earlier term (one its stop let go, say) is refused once the instance
// leads again, and its refusal does not end the lead it is not part of.
TEST_F(LeadershipTest, AWriteOfAnEarlierTermIsRefusedWhenTheSameInstanceLeadsAgain) {
  Instance a("a");
  ASSERT_TRUE(a.TryLead().value().leading);
  const repository::Term earlier = a.term;
  EXPECT_TRUE(WritePrice(earlier));
  a.lead->Stop();
  auto again = a.LeadOnceFree();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(again->leading);
  EXPECT_EQ(again->epoch, 2);
  Changes changes;
  a.lead->Watch(Context::Background(), changes.Roles());

  EXPECT_FALSE(WritePrice(earlier));
  EXPECT_TRUE(WritePrice(again->term));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM price_history"), 2);
  // Several checks of the lead later it is still held.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(a.lead->Leading());
  EXPECT_TRUE(changes.Seen().empty());
}

// The server ends the leader's lock session (as when its connection is cut): the leader stops
// and stands by, the standby takes over, and the old leader tries again and stands by.
TEST_F(LeadershipTest, ALeaderWhoseSessionEndsStepsDownAndTheStandbyTakesOver) {
  Instance a("a"), b("b");
  ASSERT_TRUE(a.TryLead().value().leading);
  ASSERT_FALSE(b.TryLead().value().leading);
  Changes aChanges, bChanges;
  a.lead->Watch(Context::Background(), aChanges.Roles());
  b.lead->Watch(Context::Background(), bChanges.Roles());

  // Of this database only: other tests' databases on the server have leaders of their own.
  ASSERT_EQ(QueryInt("SELECT COUNT(pg_terminate_backend(l.pid)) FROM pg_locks l "
                     "WHERE l.locktype = 'advisory' AND l.granted AND l.database = "
                     "(SELECT oid FROM pg_database WHERE datname = current_database())"),
            1);
  ASSERT_TRUE(morva::testing::WaitUntil([&] { return b.lead->Leading(); }, 10s));
  EXPECT_EQ(b.lead->Epoch(), 2);
  ASSERT_TRUE(morva::testing::WaitUntil([&] { return !aChanges.Seen().empty(); }, 10s));
  EXPECT_EQ(aChanges.Seen(), std::vector<std::string>{"lose 1"});
  EXPECT_EQ(bChanges.Seen(), std::vector<std::string>{"lead 2"});
  EXPECT_FALSE(a.lead->Leading());
  EXPECT_FALSE(a.WritePrice());
  EXPECT_TRUE(WritePrice(bChanges.Term()));
}

// A refused write tells the leader that it lost the lead even while its own session looks fine.
TEST_F(LeadershipTest, AFencedWriteEndsTheLead) {
  Instance a("a");
  ASSERT_TRUE(a.TryLead().value().leading);
  Changes changes;
  a.lead->Watch(Context::Background(), changes.Roles());
  // Another instance's takeover, as it writes it (its lock is not needed to show this).
  ASSERT_TRUE(TestDatabase::Get().Exec("UPDATE service_leader SET epoch = epoch + 1").has_value());
  EXPECT_FALSE(a.WritePrice());
  ASSERT_TRUE(morva::testing::WaitUntil([&] { return !changes.Seen().empty(); }, 10s));
  EXPECT_EQ(changes.Seen().front(), "lose 1");
}

// Trading that cannot start gives the lead up, so that another instance may take it.
TEST_F(LeadershipTest, ALeadWhoseTradingCannotStartIsGivenUp) {
  Instance a("a"), b("b", 50ms);
  ASSERT_TRUE(a.lead->TryLead(Context::Background()).value().leading);
  ASSERT_FALSE(b.lead->TryLead(Context::Background()).value().leading);
  Changes bChanges;
  bChanges.leadResult = Fail("paper wallet init: no database");
  b.lead->Watch(Context::Background(), bChanges.Roles());
  a.lead->Stop();
  ASSERT_TRUE(morva::testing::WaitUntil([&] { return !bChanges.Seen().empty(); }, 10s));
  b.lead->Stop();
  EXPECT_EQ(bChanges.Seen().front(), "lead 2");
  EXPECT_FALSE(b.lead->Leading());
  // The lock is free again: a third instance gets it.
  Instance c("c");
  auto third = c.LeadOnceFree();
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_TRUE(third->leading);
}

}  // namespace
}  // namespace morva::leader
