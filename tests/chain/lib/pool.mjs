// The WETH/token pool of a deployment: its price from the reserves, and one swap through Router02
// that moves it to a target price, as a market would. Shared by price.mjs (one move) and
// follow.mjs (a market maker that keeps the pool at a feed's price).
import { Contract, NonceManager, Wallet } from "ethers";

import { artifact } from "./common.mjs";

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

export class Pool {
  // env: a deployment's JSON (deploy.mjs); account: the one whose swaps move the price.
  constructor(env, provider, account) {
    this.env = env;
    this.pair = new Contract(env.pair, artifact("UniswapV2Pair").abi, provider);
    this.scale = 10n ** BigInt(18 - env.tokenDecimals);
    if (account) {
      this.account = account;
      // One signer for every move, so the nonces of successive swaps follow each other.
      this.signer = new NonceManager(new Wallet(account.privateKey, provider));
      this.router = new Contract(env.router, artifact("UniswapV2Router02").abi, this.signer);
      this.token = new Contract(env.token, ["function approve(address,uint256) returns (bool)"], this.signer);
    }
  }

  async reserves() {
    const [r0, r1] = await this.pair.getReserves();
    return this.env.token0.toLowerCase() === this.env.weth.toLowerCase() ? { eth: r0, token: r1 } : { eth: r1, token: r0 };
  }

  // USD per ETH from reserves in the smallest units.
  price(r) {
    return (Number(r.token) * Number(this.scale)) / Number(r.eth);
  }

  // One swap that brings the price to `target` to within one step of the smallest unit, sized on
  // the reserves with the router's own 0.3% fee formula; waits for its block. Answers
  // {before, after, hash} (hash null when the pool is there already).
  async moveTo(target) {
    const env = this.env;
    const before = await this.reserves();
    const deadline = Math.floor(Date.now() / 1000) + 3600;
    const current = this.price(before);
    let tx = null;
    if (target > current) {
      // ETH must get dearer: take ETH out, pay tokens in. The most ETH out that keeps the price
      // at or below the target.
      const out = bisect(0n, before.eth - 1n, (o) => {
        const r = { eth: before.eth - o, token: before.token + amountIn(o, before.token, before.eth) };
        return this.price(r) <= target;
      });
      if (out > 0n) {
        const pay = amountIn(out, before.token, before.eth);
        await (await this.token.approve(env.router, pay)).wait();
        tx = await this.router.swapTokensForExactETH(out, pay, [env.token, env.weth], this.account.address, deadline);
      }
    } else if (target < current) {
      // ETH must get cheaper: pay ETH in, take tokens out. The most ETH in that keeps the price at
      // or above the target.
      const limit = (before.eth * 1000n) | 1n;
      const inp = bisect(0n, limit, (i) => {
        const r = { eth: before.eth + i, token: before.token - amountOut(i, before.eth, before.token) };
        return this.price(r) >= target;
      });
      if (inp > 0n) {
        tx = await this.router.swapExactETHForTokens(0n, [env.weth, env.token], this.account.address, deadline, { value: inp });
      }
    }
    if (tx) {
      const receipt = await tx.wait();
      if (receipt.status !== 1) throw new Error(`swap ${tx.hash} reverted`);
    }
    return { before, after: await this.reserves(), hash: tx ? tx.hash : null };
  }
}
