// The places of the HTTP server's connection cap, shared out by client address, so that one
// client cannot take them all. A client is one IPv4 address, or one IPv6 /64 (what a single
// host is usually given: counting its addresses one by one would let it hold 2^64 places).
//
// Loopback clients (127.0.0.0/8, ::1) have room of their own: places that other clients never
// take, so an operator on the machine (or a Prometheus beside the service) still gets in while
// the cap is full of remote connections. Each loopback address may hold that many places, a
// remote client its own smaller share.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace morva::api {

class ClientSlots {
 public:
  struct Limits {
    int total = 512;       // connections open at once, whoever holds them
    int per_client = 32;   // held by one remote client
    // Places only loopback clients take (at most half the total), and the most that one loopback
    // address holds; never less than per_client.
    int loopback_room = 64;
  };
  enum class Verdict { kAdmitted, kServerFull, kClientFull };

  explicit ClientSlots(Limits limits);

  // Takes a place for `client` when it may have one.
  Verdict Admit(const boost::asio::ip::address& client);
  // Gives back a place that Admit took for the same address.
  void Release(const boost::asio::ip::address& client);

  int Open() const;
  const Limits& limits() const { return limits_; }

  static bool IsLoopback(const boost::asio::ip::address& client);

 private:
  // The address, or its /64 for IPv6 (an IPv4-mapped address counts as the IPv4 one).
  using Key = std::array<uint8_t, 9>;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  static Key keyOf(const boost::asio::ip::address& client);

  const Limits limits_;
  const int reserved_;  // of total, for loopback clients only

  mutable std::mutex mu_;
  std::unordered_map<Key, int, KeyHash> held_;  // guarded by mu_
  int remote_ = 0;                              // guarded by mu_
  int loopback_ = 0;                            // guarded by mu_
};

}  // namespace morva::api
