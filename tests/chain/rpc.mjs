// One JSON-RPC call from the command line, for driving a node by hand:
//
//   rpc.mjs --rpc URL METHOD [PARAM ...]
//
// Each PARAM is read as JSON when it parses (true, 1000, ["0x.."]) and as a string otherwise.
// e.g. rpc.mjs --rpc http://127.0.0.1:8545 evm_setAutomine false
//      rpc.mjs --rpc http://127.0.0.1:8545 evm_setIntervalMining 1000
//      rpc.mjs --rpc http://127.0.0.1:8545 hardhat_mine 0x5
import { parseArgs } from "node:util";

import { fail, rpc } from "./lib/common.mjs";

const { values, positionals } = parseArgs({
  options: { rpc: { type: "string" } },
  strict: true,
  allowPositionals: true,
});
if (!values.rpc || positionals.length === 0) fail("usage: rpc.mjs --rpc URL METHOD [PARAM ...]");
const [method, ...raw] = positionals;
const params = raw.map((p) => {
  try {
    return JSON.parse(p);
  } catch {
    return p;
  }
});
try {
  process.stdout.write(`${JSON.stringify(await rpc(values.rpc, method, params))}\n`);
} catch (err) {
  fail(err.message);
}
