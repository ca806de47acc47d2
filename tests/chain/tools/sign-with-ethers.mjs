// An independent signer for the service's differential test: reads a JSON table on stdin, signs
// each EIP-1559 transaction with ethers, and writes the raw bytes and hashes as JSON on stdout.
// Keystores are also written for the keys asked, so the service's decryption is checked against
// files it did not write.
//
//   {"key": "0x..", "transactions": [{"key": "0x.." (optional, else the top one), "chainId": "31337",
//     "nonce": "0", "maxPriorityFeePerGas": "1",
//     "maxFeePerGas": "2", "gasLimit": "21000", "to": "0x.." | null, "value": "0", "data": "0x"}],
//    "keystores": [{"key": "0x..", "password": "..", "n": 4096, "r": 8, "p": 2}]}
//   -> {"address": "0x..", "raw": ["0x02.."], "hashes": ["0x.."], "keystores": ["{...}"]}
//
// Amounts are decimal strings, as JSON numbers cannot hold 256 bits.
import { readFileSync } from "node:fs";

import { Transaction, Wallet, encryptKeystoreJsonSync } from "ethers";

const input = JSON.parse(readFileSync(0, "utf8"));
const wallet = new Wallet(input.key);
const raw = [];
const hashes = [];
for (const t of input.transactions ?? []) {
  const tx = Transaction.from({
    type: 2,
    chainId: BigInt(t.chainId),
    nonce: Number(t.nonce),
    maxPriorityFeePerGas: BigInt(t.maxPriorityFeePerGas),
    maxFeePerGas: BigInt(t.maxFeePerGas),
    gasLimit: BigInt(t.gasLimit),
    to: t.to,
    value: BigInt(t.value),
    data: t.data,
    accessList: [],
  });
  const signer = t.key ? new Wallet(t.key) : wallet;
  tx.signature = signer.signingKey.sign(tx.unsignedHash);
  raw.push(tx.serialized);
  hashes.push(tx.hash);
}
const keystores = (input.keystores ?? []).map((k) => {
  const account = new Wallet(k.key);
  return encryptKeystoreJsonSync({ address: account.address, privateKey: account.privateKey }, k.password, {
    scrypt: { N: k.n, r: k.r, p: k.p },
  });
});
process.stdout.write(`${JSON.stringify({ address: wallet.address, raw, hashes, keystores })}\n`);
