// Signing and hashing speed: EIP-1559 transactions signed per second (the digest, a recoverable
// signature, the raw bytes and their hash: all a swap needs before it is stored), on one thread
// and on THREADS threads sharing one signer, and Keccak-256's throughput on long input and its
// rate on short (64-byte) input. Each figure runs for SECONDS seconds (default 2).
//
//   bench_signing [SECONDS] [THREADS]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "internal/chain/abi.h"
#include "internal/chain/keccak.h"
#include "internal/chain/signer.h"

namespace {

using namespace morva::chain;
using Clock = std::chrono::steady_clock;

// Runs `step` on `threads` threads for `seconds`; the calls per second of all together.
template <typename Step>
double Rate(int threads, double seconds, Step step) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        step(t, n);
        ++n;
      }
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  return total / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2;
  int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
  if (seconds <= 0 || threads < 1) {
    std::fprintf(stderr, "usage: %s [SECONDS] [THREADS]\n", argv[0]);
    return 2;
  }
  // Hardhat's first test account: a well-known key, never a real one.
  auto signer = Signer::FromHex("ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80");
  if (!signer) return 1;
  const Address router = *Address::Parse("0x7a250d5630B4cF539739dF2C5dAcb4c659F2488D");
  const Address path[] = {*Address::Parse("0xC02aaA39b223FE8D0A0e5C4F27eAD9083C756Cc2"),
                          *Address::Parse("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48")};
  // A sell as the bot sends it: swapExactETHForTokens with a two-token path.
  Eip1559Tx base{1, 0, 1000000000, 30000000000, 200000, router, U256("500000000000000000"),
                 abi::EncodeSwapExactETHForTokens(1500000000, path, signer->address(), 1700000000)};

  std::atomic<uint64_t> sink{0};
  auto sign = [&](int, uint64_t n) {
    Eip1559Tx tx = base;
    tx.nonce = n;  // a different digest each time
    auto signed_tx = signer->Sign(tx);
    sink += signed_tx->raw.size();
  };
  double one = Rate(1, seconds, sign);
  double many = Rate(threads, seconds, sign);
  std::printf("sign EIP-1559 swap: %.0f tx/s on 1 thread, %.0f tx/s on %d threads (%.1fx)\n", one, many, threads,
              many / one);

  const Hash digest = SigningHash(base);
  double raw_sign = Rate(1, seconds, [&](int, uint64_t) { sink += signer->SignHash(digest)->y_parity; });
  std::printf("signature of a digest alone: %.0f /s on 1 thread\n", raw_sign);

  std::vector<uint8_t> block(1 << 20, 0x5a);
  double mb = Rate(1, seconds, [&](int, uint64_t) { sink += Keccak256(block)[0]; });
  std::printf("keccak-256, 1 MiB input: %.0f MB/s on 1 thread\n", mb * block.size() / 1e6);
  std::vector<uint8_t> small(64, 0x5a);
  double hashes = Rate(1, seconds, [&](int, uint64_t n) {
    small[0] = static_cast<uint8_t>(n);
    sink += Keccak256(small)[0];
  });
  std::printf("keccak-256, 64-byte input: %.0f hashes/s on 1 thread\n", hashes);
  return sink.load() == 0 ? 1 : 0;
}
