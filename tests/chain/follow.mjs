// A market maker for the live demo: keeps the pool at a price feed's ETH price, with one swap
// from a test account (account 1 unless told) whenever the two differ, so a service that decides
// on the feed finds the pool where the feed says.
//
//   follow.mjs --addresses FILE --feed URL [--account N] [--interval-ms 500] [--rpc URL]
//
// URL is a CoinGecko-style service (the market simulator's COINGECKO_API_URL); its
// /api/v3/simple/price answer is read every --interval-ms. Each move is a JSON line on standard
// output, {"t","feed","before","after","hash"}; a failed read or swap is a line on standard error
// and the loop goes on (the node or the feed may come back). Runs until SIGTERM or SIGINT.
import { fail, options, providerFor, readJson } from "./lib/common.mjs";
import { Pool } from "./lib/pool.mjs";

const args = options({
  addresses: { type: "string" },
  feed: { type: "string" },
  account: { type: "string", default: "1" },
  "interval-ms": { type: "string", default: "500" },
  rpc: { type: "string" },
});
if (!args.addresses || !args.feed) fail("--addresses FILE and --feed URL are required");
const interval = Number(args["interval-ms"]);
if (!(interval > 0)) fail(`bad --interval-ms ${args["interval-ms"]}`);
const env = readJson(args.addresses);
const account = env.accounts[Number(args.account)];
if (!account) fail(`no account ${args.account}`);
const pool = new Pool(env, providerFor(args.rpc ?? env.rpc), account);
const feedUrl = `${args.feed.replace(/\/+$/, "")}/api/v3/simple/price?ids=ethereum&vs_currencies=usd`;

// A move smaller than this is left alone: the pool's own rounding is about as large.
const TOLERANCE = 1e-5;

let running = true;
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => (running = false));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function feedPrice() {
  const res = await fetch(feedUrl, { signal: AbortSignal.timeout(5000) });
  if (!res.ok) throw new Error(`feed answered ${res.status}`);
  const usd = (await res.json())?.ethereum?.usd;
  if (!(typeof usd === "number" && usd > 0)) throw new Error("feed answer without a price");
  return usd;
}

let lastError = "";
while (running) {
  try {
    const target = await feedPrice();
    const current = pool.price(await pool.reserves());
    if (Math.abs(current - target) / target > TOLERANCE) {
      const moved = await pool.moveTo(target);
      process.stdout.write(
        `${JSON.stringify({ t: new Date().toISOString(), feed: target, before: pool.price(moved.before), after: pool.price(moved.after), hash: moved.hash })}\n`,
      );
    }
    lastError = "";
  } catch (err) {
    // The same failure once, not every round.
    const message = err?.shortMessage ?? err?.message ?? String(err);
    if (message !== lastError) process.stderr.write(`follow.mjs: ${message}\n`);
    lastError = message;
  }
  await sleep(interval);
}
