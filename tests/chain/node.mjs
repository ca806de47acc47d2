// A local Ethereum development node (Hardhat's EDR) serving JSON-RPC over HTTP on loopback.
//
//   node.mjs [--port N] [--chain-id N] [--ready FILE] [--quiet]
//
// --port 0 (the default) takes a free port. Once the node answers, a JSON line
// {"url","port","chainId","pid","accounts":[{"address","privateKey"}, ...]} goes to standard output and, with --ready, into FILE (written
// whole), so a caller waits for the file instead of guessing when the node is up.
//
// The accounts are the twenty of the public test mnemonic, 10000 ETH each. Blocks are mined on
// every transaction until evm_setAutomine / evm_setIntervalMining say otherwise.
//
// Signals: SIGUSR1 closes the RPC port and every open connection (the chain stays in memory), as
// a node that went away; SIGUSR2 opens the same port again. SIGTERM or SIGINT ends the node, and
// with it the chain: nothing is kept on disk, a new node starts from block 0.
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

import { ACCOUNT_COUNT, TEST_MNEMONIC, chainDir, fail, options, testAccounts, writeJson } from "./lib/common.mjs";

// Hardhat reads its telemetry setting on the command line only; this is belt and braces for any
// code path that asks, and the node below never goes through the command line.
process.env.HARDHAT_DISABLE_TELEMETRY = "true";

// The node colours its log lines whatever the terminal; a log file reads better without.
if (!process.stdout.isTTY) {
  const write = process.stdout.write.bind(process.stdout);
  process.stdout.write = (chunk, ...rest) =>
    write(typeof chunk === "string" ? chunk.replace(/\x1b\[[0-9;]*m/g, "") : chunk, ...rest);
}

const args = options({
  port: { type: "string", default: "0" },
  "chain-id": { type: "string", default: "31337" },
  ready: { type: "string" },
  quiet: { type: "boolean", default: false },
});
const port = Number(args.port);
const chainId = Number(args["chain-id"]);
if (!Number.isInteger(port) || port < 0 || port > 65535) fail(`bad --port ${args.port}`);
if (!Number.isInteger(chainId) || chainId <= 0) fail(`bad --chain-id ${args["chain-id"]}`);

const require = createRequire(path.join(chainDir, "package.json"));
const { createHardhatRuntimeEnvironment } = await import("hardhat/hre");
// Hardhat's own JSON-RPC request handler (the one its `node` task serves), so answers and errors,
// revert data included, have exactly that node's shape. It is not among the package's exports,
// hence the path; the lock file pins the version it is read from.
const hardhatRoot = path.dirname(require.resolve("hardhat/package.json"));
const { JsonRpcHandler } = await import(
  pathToFileURL(path.join(hardhatRoot, "dist/src/internal/builtin-plugins/node/json-rpc/handler.js")).href
);

const hre = await createHardhatRuntimeEnvironment(
  {
    networks: {
      node: {
        type: "edr-simulated",
        chainId,
        accounts: { mnemonic: TEST_MNEMONIC, count: ACCOUNT_COUNT },
        mining: { auto: true, interval: 0 },
      },
    },
    // Nothing is compiled here; keep Hardhat's folders out of the source tree.
    paths: { cache: path.join(chainDir, "node_modules", ".cache", "hardhat") },
  },
  {},
  chainDir,
);
const { provider } = await hre.network.create({ network: "node" });
if (!args.quiet) {
  // Every call and every mined transaction, for the log a failing test leaves behind.
  await provider.request({ method: "hardhat_setLoggingEnabled", params: [true] });
}

const handler = new JsonRpcHandler(provider);
const server = http.createServer(handler.handleHttp);
server.keepAliveTimeout = 5_000;

function listen(onPort) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(onPort, "127.0.0.1", () => {
      server.off("error", reject);
      resolve(server.address().port);
    });
  });
}

let boundPort;
try {
  boundPort = await listen(port);
} catch (err) {
  fail(`cannot listen on 127.0.0.1:${port}: ${err.message}`);
}
let open = true;
// While the port is closed nothing else holds the event loop; this keeps the node alive.
setInterval(() => {}, 1 << 30);

const ready = {
  url: `http://127.0.0.1:${boundPort}`,
  port: boundPort,
  chainId,
  pid: process.pid,
  accounts: testAccounts().map((a) => ({ address: a.address, privateKey: a.privateKey })),
};
process.stdout.write(`${JSON.stringify(ready)}\n`);
if (args.ready) writeJson(args.ready, ready);

// Signals arrive one at a time; the queue keeps a close and a reopen in the order sent.
let pending = Promise.resolve();
function serially(fn) {
  pending = pending.then(fn).catch((err) => process.stderr.write(`node.mjs: ${err.message}\n`));
}

process.on("SIGUSR1", () =>
  serially(async () => {
    if (!open) return;
    open = false;
    const closed = new Promise((resolve) => server.close(resolve));
    server.closeAllConnections();
    await closed;
    process.stdout.write("rpc closed\n");
  }),
);
process.on("SIGUSR2", () =>
  serially(async () => {
    if (open) return;
    await listen(boundPort);
    open = true;
    process.stdout.write("rpc open\n");
  }),
);
for (const sig of ["SIGTERM", "SIGINT"]) {
  process.on(sig, () => {
    server.closeAllConnections();
    process.exit(0);
  });
}
