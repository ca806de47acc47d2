#include "internal/api/client_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::api {
namespace {

using Verdict = ClientSlots::Verdict;

boost::asio::ip::address Addr(const std::string& text) {
  return boost::asio::ip::make_address(text);
}

// 12 places: 4 kept for loopback; 2 per remote client, 4 per loopback address.
constexpr ClientSlots::Limits kLimits{.total = 12, .per_client = 2, .loopback_room = 4};

struct Step {
  const char* client;
  Verdict verdict;
};

void Expect(ClientSlots& slots, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.client);
    EXPECT_EQ(slots.Admit(Addr(s.client)), s.verdict);
  }
}

TEST(ClientSlotsTest, EachClientHasItsShare) {
  ClientSlots slots(kLimits);
  Expect(slots, {
                 {"127.0.0.1", Verdict::kAdmitted},
                 {"127.0.0.1", Verdict::kAdmitted},
                 {"::ffff:127.0.0.1", Verdict::kAdmitted},  // the same, over the dual-stack socket
                 {"127.0.0.1", Verdict::kAdmitted},
                 {"127.0.0.1", Verdict::kClientFull},
                 // Every loopback address has the loopback share: all of 127/8 is loopback.
                 {"127.0.0.2", Verdict::kAdmitted},
                 {"::1", Verdict::kAdmitted},
                 {"203.0.113.1", Verdict::kAdmitted},
                 {"203.0.113.1", Verdict::kAdmitted},
                 {"203.0.113.1", Verdict::kClientFull},
                 {"::ffff:203.0.113.1", Verdict::kClientFull},
                 // One IPv6 host is its /64, whatever its last 64 bits.
                 {"2001:db8:1:2::1", Verdict::kAdmitted},
                 {"2001:db8:1:2:ffff::9", Verdict::kAdmitted},
                 {"2001:db8:1:2::3", Verdict::kClientFull},
                 {"2001:db8:1:3::1", Verdict::kAdmitted},
                 {"2001:db8:1:3::2", Verdict::kAdmitted},
                 // Twelve open.
                 {"198.51.100.7", Verdict::kServerFull},
                 {"127.0.0.3", Verdict::kServerFull},
             });
  EXPECT_EQ(slots.Open(), 12);
  // A place given back is free again.
  slots.Release(Addr("203.0.113.1"));
  Expect(slots, {{"::ffff:203.0.113.1", Verdict::kAdmitted}});
  slots.Release(Addr("127.0.0.1"));
  Expect(slots, {{"127.0.0.1", Verdict::kAdmitted}});
}

TEST(ClientSlotsTest, RemoteClientsLeaveLoopbackItsRoom) {
  ClientSlots slots(kLimits);
  // Four remote clients with two each: the eight places that are not loopback's.
  for (const char* client : {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4"}) {
    Expect(slots, {{client, Verdict::kAdmitted}, {client, Verdict::kAdmitted}});
  }
  Expect(slots, {
                 {"203.0.113.9", Verdict::kServerFull},
                 {"127.0.0.1", Verdict::kAdmitted},
                 {"127.0.0.1", Verdict::kAdmitted},
                 {"::1", Verdict::kAdmitted},
                 {"::1", Verdict::kAdmitted},
                 {"127.0.0.2", Verdict::kServerFull},
             });
  slots.Release(Addr("198.51.100.1"));
  Expect(slots, {{"203.0.113.9", Verdict::kAdmitted}, {"203.0.113.10", Verdict::kServerFull}});
  for (int i = 0; i < 2; ++i) slots.Release(Addr("::1"));
  EXPECT_EQ(slots.Open(), 10);
}

TEST(ClientSlotsTest, LoopbackRoomIsAtMostHalfTheCap) {
  // Under a cap of 4, 64 kept places would leave remote clients none.
  ClientSlots slots({.total = 4, .per_client = 4, .loopback_room = 64});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(slots.Admit(Addr("203.0.113.1")), Verdict::kAdmitted) << i;
  EXPECT_EQ(slots.Admit(Addr("203.0.113.2")), Verdict::kServerFull);
  EXPECT_EQ(slots.Admit(Addr("127.0.0.1")), Verdict::kAdmitted);
}

}  // namespace
}  // namespace morva::api
