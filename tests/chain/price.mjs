// Reads the pool's price, or moves it to a target with one swap through Router02 from another
// account (account 1 unless told), as a market would.
//
//   price.mjs --addresses FILE [--to USD] [--account N] [--rpc URL]
//
// Without --to it only prints. Prints {"before","after","reserveEth","reserveToken", "hash"} with
// prices in USD per ETH. The swap is sized on the pair's reserves with the router's own 0.3% fee
// formula so the price after it is the target to within one step of the smallest unit; under
// interval mining it waits for the block.
import { Contract, NonceManager, Wallet } from "ethers";

import { artifact, fail, options, providerFor, readJson, writeJson } from "./lib/common.mjs";

const args = options({
  addresses: { type: "string" },
  to: { type: "string" },
  account: { type: "string", default: "1" },
  rpc: { type: "string" },
});
if (!args.addresses) fail("--addresses FILE is required");
const env = readJson(args.addresses);
const provider = providerFor(args.rpc ?? env.rpc);
const pair = new Contract(env.pair, artifact("UniswapV2Pair").abi, provider);
const scale = 10n ** BigInt(18 - env.tokenDecimals);

async function reserves() {
  const [r0, r1] = await pair.getReserves();
  return env.token0.toLowerCase() === env.weth.toLowerCase() ? { eth: r0, token: r1 } : { eth: r1, token: r0 };
}

// USD per ETH from reserves in the smallest units.
const price = (r) => (Number(r.token) * Number(scale)) / Number(r.eth);

// Router02's getAmountIn and getAmountOut.
const amountIn = (out, rIn, rOut) => (rIn * out * 1000n) / ((rOut - out) * 997n) + 1n;
const amountOut = (inp, rIn, rOut) => (inp * 997n * rOut) / (rIn * 1000n + inp * 997n);

// The largest x in [lo, hi] with pred(x) true, for pred true at lo and monotone.
function bisect(lo, hi, pred) {
  while (lo < hi) {
    const mid = (lo + hi + 1n) / 2n;
    if (pred(mid)) lo = mid;
    else hi = mid - 1n;
  }
  return lo;
}

const before = await reserves();
let hash = null;
if (args.to !== undefined) {
  const target = Number(args.to);
  if (!(target > 0)) fail(`bad --to ${args.to}`);
  const wallet = env.accounts[Number(args.account)];
  if (!wallet) fail(`no account ${args.account}`);
  const signer = new NonceManager(new Wallet(wallet.privateKey, provider));
  const router = new Contract(env.router, artifact("UniswapV2Router02").abi, signer);
  const deadline = Math.floor(Date.now() / 1000) + 3600;
  const current = price(before);
  let tx = null;
  if (target > current) {
    // ETH must get dearer: take ETH out, pay tokens in. The most ETH out that keeps the price
    // at or below the target.
    const out = bisect(0n, before.eth - 1n, (o) => {
      const r = { eth: before.eth - o, token: before.token + amountIn(o, before.token, before.eth) };
      return price(r) <= target;
    });
    if (out > 0n) {
      const pay = amountIn(out, before.token, before.eth);
      const token = new Contract(env.token, ["function approve(address,uint256) returns (bool)"], signer);
      await (await token.approve(env.router, pay)).wait();
      tx = await router.swapTokensForExactETH(out, pay, [env.token, env.weth], wallet.address, deadline);
    }
  } else if (target < current) {
    // ETH must get cheaper: pay ETH in, take tokens out. The most ETH in that keeps the price at
    // or above the target.
    const limit = (before.eth * 1000n) | 1n;
    const inp = bisect(0n, limit, (i) => {
      const r = { eth: before.eth + i, token: before.token - amountOut(i, before.eth, before.token) };
      return price(r) >= target;
    });
    if (inp > 0n) {
      tx = await router.swapExactETHForTokens(0n, [env.weth, env.token], wallet.address, deadline, { value: inp });
    }
  }
  if (tx) {
    hash = tx.hash;
    const receipt = await tx.wait();
    if (receipt.status !== 1) fail(`swap ${hash} reverted`);
  }
}
const after = await reserves();
writeJson("-", {
  before: price(before),
  after: price(after),
  reserveEth: after.eth.toString(),
  reserveToken: after.token.toString(),
  hash,
});
