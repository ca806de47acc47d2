// One swap through Router02 from a test account, signed by ethers: the independent party the
// tests compare the service's chain reads against.
//
//   swap.mjs --addresses FILE --account N (--sell-eth ETH | --buy-eth ETH) [--rpc URL]
//
// --sell-eth pays exactly that much ETH for tokens (swapExactETHForTokens); --buy-eth takes
// exactly that much ETH for tokens (swapTokensForExactETH, approving the router first). No price
// limit: it is a test's own trade. Prints the pair's Swap amounts and the gas paid, all in the
// smallest units as decimal strings:
//   {"hash","block","ethIn","ethOut","tokenIn","tokenOut","gasUsed","effectiveGasPrice","gasCost",
//    "approveGasCost"}
import { Contract, NonceManager, Wallet, parseEther } from "ethers";

import { artifact, fail, options, providerFor, readJson, writeJson } from "./lib/common.mjs";

const args = options({
  addresses: { type: "string" },
  account: { type: "string" },
  "sell-eth": { type: "string" },
  "buy-eth": { type: "string" },
  rpc: { type: "string" },
});
if (!args.addresses || args.account === undefined) fail("--addresses FILE and --account N are required");
if ((args["sell-eth"] === undefined) === (args["buy-eth"] === undefined)) fail("give one of --sell-eth, --buy-eth");

const env = readJson(args.addresses);
const provider = providerFor(args.rpc ?? env.rpc);
const account = env.accounts[Number(args.account)];
if (!account) fail(`no account ${args.account}`);
const signer = new NonceManager(new Wallet(account.privateKey, provider));
const router = new Contract(env.router, artifact("UniswapV2Router02").abi, signer);
const pair = new Contract(env.pair, artifact("UniswapV2Pair").abi, provider);
const deadline = Math.floor(Date.now() / 1000) + 3600;

let tx;
let approveGasCost = 0n;
if (args["sell-eth"] !== undefined) {
  tx = await router.swapExactETHForTokens(0n, [env.weth, env.token], account.address, deadline, {
    value: parseEther(args["sell-eth"]),
  });
} else {
  const out = parseEther(args["buy-eth"]);
  const [maxIn] = await router.getAmountsIn(out, [env.token, env.weth]);
  const token = new Contract(env.token, ["function approve(address,uint256) returns (bool)"], signer);
  const approval = await (await token.approve(env.router, maxIn)).wait();
  approveGasCost = approval.gasUsed * approval.gasPrice;
  tx = await router.swapTokensForExactETH(out, maxIn, [env.token, env.weth], account.address, deadline);
}
const receipt = await tx.wait();
if (receipt.status !== 1) fail(`swap ${tx.hash} reverted`);

const swap = receipt.logs
  .filter((log) => log.address.toLowerCase() === env.pair.toLowerCase())
  .map((log) => pair.interface.parseLog(log))
  .find((parsed) => parsed?.name === "Swap");
if (!swap) fail(`no Swap log in ${tx.hash}`);
const { amount0In, amount1In, amount0Out, amount1Out } = swap.args;
const wethIs0 = env.token0.toLowerCase() === env.weth.toLowerCase();
writeJson("-", {
  hash: tx.hash,
  block: receipt.blockNumber,
  ethIn: (wethIs0 ? amount0In : amount1In).toString(),
  ethOut: (wethIs0 ? amount0Out : amount1Out).toString(),
  tokenIn: (wethIs0 ? amount1In : amount0In).toString(),
  tokenOut: (wethIs0 ? amount1Out : amount0Out).toString(),
  gasUsed: receipt.gasUsed.toString(),
  effectiveGasPrice: receipt.gasPrice.toString(),
  gasCost: (receipt.gasUsed * receipt.gasPrice).toString(),
  approveGasCost: approveGasCost.toString(),
});
