// What the chain scripts share: their arguments, the node's well-known accounts, the contracts'
// build artifacts and a plain JSON-RPC call.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { HDNodeWallet, JsonRpcProvider, Mnemonic } from "ethers";

export const chainDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(chainDir, "package.json"));

// The development node's accounts come from this public mnemonic; their keys are printed by every
// such node and hold nothing anywhere else.
export const TEST_MNEMONIC = "test test test test test test test test test test test junk";
export const ACCOUNT_COUNT = 20;
export const TOKEN_DECIMALS = 6;

// The node's accounts as ethers wallets (standard derivation path, index i).
export function testAccounts() {
  const mnemonic = Mnemonic.fromPhrase(TEST_MNEMONIC);
  return Array.from({ length: ACCOUNT_COUNT }, (_, i) => HDNodeWallet.fromMnemonic(mnemonic, `m/44'/60'/0'/0/${i}`));
}

// An ethers provider for the node: its chain id read once, and receipts polled often, as a local
// node mines in milliseconds (ethers' default would wait four seconds between looks).
export function providerFor(url) {
  return new JsonRpcProvider(url, undefined, { staticNetwork: true, cacheTimeout: -1, pollingInterval: 50 });
}

// Options given as --name value; every value is a string. Unknown options are an error, so a typo
// fails instead of being ignored.
export function options(wanted) {
  const { values } = parseArgs({ options: wanted, strict: true, allowPositionals: false });
  return values;
}

export function fail(message) {
  process.stderr.write(`${path.basename(process.argv[1])}: ${message}\n`);
  process.exit(1);
}

// One JSON-RPC 2.0 call; a JSON-RPC error throws with its code and message.
export async function rpc(url, method, params = []) {
  const res = await fetch(url, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }),
    signal: AbortSignal.timeout(30_000),
  });
  const answer = await res.json();
  if (answer.error) {
    throw new Error(`${method}: ${answer.error.code} ${answer.error.message}`);
  }
  return answer.result;
}

// abi and bytecode of a contract that ships compiled in a package.
export function artifact(name) {
  const files = {
    WETH9: "canonical-weth/build/contracts/WETH9.json",
    UniswapV2Factory: "@uniswap/v2-core/build/UniswapV2Factory.json",
    UniswapV2Pair: "@uniswap/v2-core/build/UniswapV2Pair.json",
    UniswapV2Router02: "@uniswap/v2-periphery/build/UniswapV2Router02.json",
  };
  const json = JSON.parse(readFileSync(require.resolve(files[name]), "utf8"));
  const bytecode = json.bytecode.startsWith("0x") ? json.bytecode : `0x${json.bytecode}`;
  return { abi: json.abi, bytecode };
}

// The test token compiled with solc-js (the compiler is inside the package: nothing is fetched).
// The result is kept beside the packages, named by the source's and the compiler's hash, so only
// the first deployment after an install pays the few seconds of compiling.
export function tokenArtifact() {
  const sourcePath = path.join(chainDir, "contracts", "TestUSD.sol");
  const source = readFileSync(sourcePath, "utf8");
  const solc = require("solc");
  const key = createHash("sha256").update(source).update(solc.version()).digest("hex").slice(0, 16);
  const cacheDir = path.join(chainDir, "node_modules", ".cache", "morva-chain");
  const cached = path.join(cacheDir, `TestUSD-${key}.json`);
  try {
    return JSON.parse(readFileSync(cached, "utf8"));
  } catch {
    // not compiled yet
  }
  const input = {
    language: "Solidity",
    sources: { "TestUSD.sol": { content: source } },
    settings: {
      optimizer: { enabled: true, runs: 200 },
      // The node's default hardfork runs it; Shanghai's opcodes are enough and old enough.
      evmVersion: "shanghai",
      outputSelection: { "TestUSD.sol": { TestUSD: ["abi", "evm.bytecode.object"] } },
    },
  };
  const findImports = (name) => {
    try {
      return { contents: readFileSync(require.resolve(name), "utf8") };
    } catch {
      return { error: `not found: ${name}` };
    }
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input), { import: findImports }));
  const errors = (output.errors ?? []).filter((e) => e.severity === "error");
  if (errors.length > 0) {
    throw new Error(errors.map((e) => e.formattedMessage).join("\n"));
  }
  const contract = output.contracts["TestUSD.sol"].TestUSD;
  const result = { abi: contract.abi, bytecode: `0x${contract.evm.bytecode.object}` };
  mkdirSync(cacheDir, { recursive: true });
  // Written aside and renamed: test processes deploying side by side never read half a file.
  const temp = `${cached}.${process.pid}.tmp`;
  writeFileSync(temp, JSON.stringify(result));
  renameSync(temp, cached);
  return result;
}

// Writes `value` as JSON to `file` (or standard output for "-"), renamed into place whole.
export function writeJson(file, value) {
  const text = `${JSON.stringify(value, null, 2)}\n`;
  if (file === undefined || file === "-") {
    process.stdout.write(text);
    return;
  }
  const temp = `${file}.${process.pid}.tmp`;
  writeFileSync(temp, text);
  renameSync(temp, file);
}

export function readJson(file) {
  return JSON.parse(readFileSync(file, "utf8"));
}
