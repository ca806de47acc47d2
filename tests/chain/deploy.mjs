// Deploys the trading contracts on a fresh development node and writes their addresses.
//
//   deploy.mjs --rpc URL [--eth-price 2000] [--liquidity-eth 1000] [--mint 10000000] [--out FILE]
//
// From account 0: WETH9, the six-decimal test token TestUSD, the Uniswap V2 factory and Router02
// (the packages' build artifacts: their pair init-code hash is the one Router02 has built in, so
// the unmodified router finds the factory's pairs); --mint whole tokens to each of the twenty
// accounts; then the WETH/TestUSD pair with --liquidity-eth ETH and the tokens worth them at
// --eth-price USD per ETH. On a fresh node the addresses are always the same (account 0's first
// nonces), so a node started again and deployed again has the contracts where they were.
//
// Writes (to FILE, or standard output):
//   {"chainId", "rpc", "weth", "token", "tokenDecimals", "factory", "router", "pair",
//    "token0", "deployer", "accounts": [{"address","privateKey"}, ...]}
import { ContractFactory, NonceManager, parseEther, parseUnits } from "ethers";

import { TOKEN_DECIMALS, artifact, fail, options, providerFor, testAccounts, tokenArtifact, writeJson } from "./lib/common.mjs";

const args = options({
  rpc: { type: "string" },
  "eth-price": { type: "string", default: "2000" },
  "liquidity-eth": { type: "string", default: "1000" },
  mint: { type: "string", default: "10000000" },
  out: { type: "string" },
});
if (!args.rpc) fail("--rpc URL is required");

const provider = providerFor(args.rpc);
const accounts = testAccounts();
const deployer = new NonceManager(accounts[0].connect(provider));
const chainId = Number((await provider.getNetwork()).chainId);

async function deploy(name, { abi, bytecode }) {
  const contract = await new ContractFactory(abi, bytecode, deployer).deploy();
  await contract.waitForDeployment();
  return contract;
}

// One at a time and mined each: under interval mining a deployment still completes.
const weth = await deploy("WETH9", artifact("WETH9"));
const token = await deploy("TestUSD", tokenArtifact());
const factoryArtifact = artifact("UniswapV2Factory");
const factory = await new ContractFactory(factoryArtifact.abi, factoryArtifact.bytecode, deployer).deploy(
  accounts[0].address,
);
await factory.waitForDeployment();
const routerArtifact = artifact("UniswapV2Router02");
const router = await new ContractFactory(routerArtifact.abi, routerArtifact.bytecode, deployer).deploy(
  await factory.getAddress(),
  await weth.getAddress(),
);
await router.waitForDeployment();

const mint = parseUnits(args.mint, TOKEN_DECIMALS);
for (const account of accounts) {
  await (await token.mint(account.address, mint)).wait();
}

// Liquidity: the router creates the pair on the first deposit. Priced in whole units, rounded to
// the token's smallest unit.
const liquidityEth = parseEther(args["liquidity-eth"]);
const tokenAmount = parseUnits(
  (Number(args["liquidity-eth"]) * Number(args["eth-price"])).toFixed(TOKEN_DECIMALS),
  TOKEN_DECIMALS,
);
const routerAddress = await router.getAddress();
await (await token.approve(routerAddress, tokenAmount)).wait();
const deadline = Math.floor(Date.now() / 1000) + 3600;
await (
  await router.addLiquidityETH(await token.getAddress(), tokenAmount, tokenAmount, liquidityEth, accounts[0].address, deadline, {
    value: liquidityEth,
  })
).wait();

const pairAddress = await factory.getPair(await weth.getAddress(), await token.getAddress());
const pair = new ContractFactory(artifact("UniswapV2Pair").abi, "0x", provider).attach(pairAddress);
const token0 = await pair.token0();

writeJson(args.out, {
  chainId,
  rpc: args.rpc,
  weth: await weth.getAddress(),
  token: await token.getAddress(),
  tokenDecimals: TOKEN_DECIMALS,
  factory: await factory.getAddress(),
  router: routerAddress,
  pair: pairAddress,
  token0,
  deployer: accounts[0].address,
  accounts: accounts.map((a) => ({ address: a.address, privateKey: a.privateKey })),
});
