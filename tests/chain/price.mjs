// Reads the pool's price, or moves it to a target with one swap through Router02 from another
// account (account 1 unless told), as a market would.
//
//   price.mjs --addresses FILE [--to USD] [--account N] [--rpc URL]
//
// Without --to it only prints. Prints {"before","after","reserveEth","reserveToken", "hash"} with
// prices in USD per ETH. The swap is sized on the pair's reserves with the router's own 0.3% fee
// formula so the price after it is the target to within one step of the smallest unit; under
// interval mining it waits for the block.
import { fail, options, providerFor, readJson, writeJson } from "./lib/common.mjs";
import { Pool } from "./lib/pool.mjs";

const args = options({
  addresses: { type: "string" },
  to: { type: "string" },
  account: { type: "string", default: "1" },
  rpc: { type: "string" },
});
if (!args.addresses) fail("--addresses FILE is required");
const env = readJson(args.addresses);
const provider = providerFor(args.rpc ?? env.rpc);

let result;
if (args.to === undefined) {
  const pool = new Pool(env, provider);
  const reserves = await pool.reserves();
  result = { before: reserves, after: reserves, hash: null };
} else {
  const target = Number(args.to);
  if (!(target > 0)) fail(`bad --to ${args.to}`);
  const account = env.accounts[Number(args.account)];
  if (!account) fail(`no account ${args.account}`);
  try {
    result = await new Pool(env, provider, account).moveTo(target);
  } catch (err) {
    fail(err.message);
  }
}
const pool = new Pool(env, provider);
writeJson("-", {
  before: pool.price(result.before),
  after: pool.price(result.after),
  reserveEth: result.after.eth.toString(),
  reserveToken: result.after.token.toString(),
  hash: result.hash,
});
