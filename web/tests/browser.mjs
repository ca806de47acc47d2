// What the browser tests share: headless chromium through playwright-core (Debian's browser, found
// on PATH or named by CHROMIUM), and checks that count passes and print each failure.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';

function findChromium(env) {
  if (env.CHROMIUM) return env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
  } catch {
    throw new Error('no chromium on PATH; set CHROMIUM to the browser binary');
  }
}

// A fresh browser profile at 1280 × 900 and its first page; close() removes the profile too.
export async function launch(env = process.env) {
  const require = createRequire(path.join(path.resolve(env.NODE_MODULES ?? 'node_modules'), 'noop.js'));
  const { chromium } = require('playwright-core');
  const userDataDir = mkdtempSync(path.join(os.tmpdir(), 'morva-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: findChromium(env),
    headless: true,
    // The sandbox needs an unprivileged user; as root the browser only starts without it.
    chromiumSandbox: process.getuid?.() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 900 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const close = async () => {
    await context.close();
    rmSync(userDataDir, { recursive: true, force: true });
  };
  return { context, page, close };
}

export class Checks {
  passes = 0;
  failures = 0;

  check(ok, what, detail = '') {
    if (ok) {
      this.passes++;
    } else {
      this.failures++;
      console.log(`FAIL: ${what}${detail ? `: ${detail}` : ''}`);
    }
  }

  // Equal as JSON: numbers, strings, arrays and objects alike.
  eq(actual, expected, what) {
    this.check(JSON.stringify(actual) === JSON.stringify(expected), what,
      `got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
  }

  // Prints the count and exits 0 when nothing failed.
  finish() {
    console.log(`${this.passes} checks passed, ${this.failures} failed`);
    process.exit(this.failures === 0 ? 0 : 1);
  }
}
