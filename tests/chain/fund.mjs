// Funds a test account as a small wallet for the live demo: sets its ETH balance (the node's
// hardhat_setBalance), gives its quote tokens beyond --tokens back to the deployer (account 0),
// and lets the router spend --approve of them, as the wallet's owner does before a first buy.
//
//   fund.mjs --addresses FILE --account N --eth ETH --tokens TOKENS --approve TOKENS [--rpc URL]
//
// Amounts in whole units. Prints {"address","eth","tokens","allowance"} (the smallest units, as
// decimal strings).
import { Contract, Wallet, parseEther, parseUnits, toQuantity } from "ethers";

import { fail, options, providerFor, readJson, rpc, writeJson } from "./lib/common.mjs";

const args = options({
  addresses: { type: "string" },
  account: { type: "string" },
  eth: { type: "string" },
  tokens: { type: "string" },
  approve: { type: "string" },
  rpc: { type: "string" },
});
if (!args.addresses || args.account === undefined || !args.eth || !args.tokens || !args.approve) {
  fail("--addresses FILE, --account N, --eth ETH, --tokens TOKENS and --approve TOKENS are required");
}
const env = readJson(args.addresses);
const url = args.rpc ?? env.rpc;
const account = env.accounts[Number(args.account)];
if (!account) fail(`no account ${args.account}`);
const signer = new Wallet(account.privateKey, providerFor(url));
const token = new Contract(
  env.token,
  [
    "function approve(address,uint256) returns (bool)",
    "function transfer(address,uint256) returns (bool)",
    "function balanceOf(address) view returns (uint256)",
    "function allowance(address,address) view returns (uint256)",
  ],
  signer,
);

async function mined(tx, what) {
  const receipt = await tx.wait();
  if (receipt.status !== 1) fail(`${what} ${tx.hash} reverted`);
}

try {
  const keep = parseUnits(args.tokens, env.tokenDecimals);
  const held = await token.balanceOf(account.address);
  if (held > keep) await mined(await token.transfer(env.deployer, held - keep), "transfer");
  await mined(await token.approve(env.router, parseUnits(args.approve, env.tokenDecimals)), "approve");
  // Last: the transactions above paid their gas from the balance set here otherwise.
  await rpc(url, "hardhat_setBalance", [account.address, toQuantity(parseEther(args.eth))]);
  writeJson("-", {
    address: account.address,
    eth: (await signer.provider.getBalance(account.address)).toString(),
    tokens: (await token.balanceOf(account.address)).toString(),
    allowance: (await token.allowance(account.address, env.router)).toString(),
  });
} catch (err) {
  fail(err.shortMessage ?? err.message);
}
