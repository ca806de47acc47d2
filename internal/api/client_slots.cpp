/*
 * Counts open connections per client key and in two totals, remote and loopback, all under one
 * mutex. Admit checks the totals, then the client's own share, and counts the connection only when
 * both allow it. Each admitted connection needs one Release with the same address, which undoes
 * that count.
 */
#include "internal/api/client_slots.h"

#include <algorithm>
#include <cstring>

namespace morva::api {

namespace {

// The IPv4 form of an IPv4-mapped IPv6 address (the dual-stack socket sees IPv4 clients so).
boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

}  // namespace

// reserved_ reads limits_.total, so limits_ must be initialized first. With total 4 and
// loopback_room 64 it is min(64, 4 / 2) = 2.
ClientSlots::ClientSlots(Limits limits)
    : limits_{.total = std::max(limits.total, 1),
              .per_client = std::max(limits.per_client, 1),
              .loopback_room = std::max({limits.loopback_room, limits.per_client, 1})},
      reserved_(std::min(std::max(limits.loopback_room, 0), limits_.total / 2)) {}

bool ClientSlots::IsLoopback(const boost::asio::ip::address& client) {
  // All of 127.0.0.0/8 for IPv4.
  return unmapped(client).is_loopback();
}

size_t ClientSlots::KeyHash::operator()(const Key& k) const {
  uint64_t a = 0;
  std::memcpy(&a, k.data() + 1, sizeof a);
  return std::hash<uint64_t>{}(a ^ (uint64_t{k[0]} << 56));
}

ClientSlots::Key ClientSlots::keyOf(const boost::asio::ip::address& client) {
  const boost::asio::ip::address a = unmapped(client);
  Key key{};
  if (a.is_v4()) {
    key[0] = 4;
    const auto bytes = a.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
  } else if (a.is_loopback()) {
    key[0] = 1;  // ::1 itself: its /64 would be that of ::2 and the like, which are not loopback
  } else {
    key[0] = 6;
    const auto bytes = a.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.begin() + 8, key.begin() + 1);
  }
  return key;
}

ClientSlots::Verdict ClientSlots::Admit(const boost::asio::ip::address& client) {
  const bool loopback = IsLoopback(client);
  const Key key = keyOf(client);
  std::lock_guard lock(mu_);
  if (remote_ + loopback_ >= limits_.total) return Verdict::kServerFull;
  if (!loopback && remote_ >= limits_.total - reserved_) return Verdict::kServerFull;
  // A new entry starts at 0 and both shares are at least 1, so a refusal here never leaves an
  // empty entry behind.
  int& held = held_[key];
  if (held >= (loopback ? limits_.loopback_room : limits_.per_client)) return Verdict::kClientFull;
  ++held;
  ++(loopback ? loopback_ : remote_);
  return Verdict::kAdmitted;
}

void ClientSlots::Release(const boost::asio::ip::address& client) {
  const bool loopback = IsLoopback(client);
  const Key key = keyOf(client);
  std::lock_guard lock(mu_);
  auto it = held_.find(key);
  if (it == held_.end()) return;
  // Erasing at zero keeps the map to clients with open connections.
  if (--it->second == 0) held_.erase(it);
  --(loopback ? loopback_ : remote_);
}

int ClientSlots::Open() const {
  std::lock_guard lock(mu_);
  return remote_ + loopback_;
}

}  // namespace morva::api
