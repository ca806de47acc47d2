// Bundles the backtest report's page for morva-backtest: node build.mjs <node_modules dir> <out.cpp>.
// The script (with lightweight-charts, the dashboard's charting library) and the style are inlined
// into one HTML page, so a report opens with no network and no file beside it. The page's
// Content-Security-Policy allows exactly these two inline blocks by their hashes: no other script
// runs in a report, whatever its data holds. The page is written as the bytes of a C++ source;
// "{{data}}" stays in it, where morva-backtest puts the run's JSON.
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [nodeModules, outFile] = process.argv.slice(2);
if (!nodeModules || !outFile) {
  console.error('usage: node build.mjs <node_modules dir> <out.cpp>');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(path.resolve(nodeModules), 'noop.js'));
const esbuild = require('esbuild');

const result = await esbuild.build({
  entryPoints: [path.join(here, 'src', 'main.js')],
  bundle: true,
  minify: true,
  format: 'iife',
  target: ['es2020'],
  outdir: 'out',
  write: false,
  nodePaths: [path.resolve(nodeModules)],
  legalComments: 'none',
  logLevel: 'warning',
});
const output = (ext) => {
  const f = result.outputFiles.find((o) => o.path.endsWith(ext));
  if (!f) throw new Error(`no ${ext} in the bundle`);
  return f.text.trim();
};
const script = output('.js');
const style = output('.css');

// Text that would end the inline block early, or open a comment that hides its end.
for (const [name, text, closer] of [['script', script, /<\/script|<!--/i], ['style', style, /<\/style/i]]) {
  if (closer.test(text)) throw new Error(`the ${name} holds ${text.match(closer)[0]}: it cannot be inlined`);
}
const hash = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;

const template = readFileSync(path.join(here, 'src', 'report.html'), 'utf8');

// Functions as replacements: the bundle's own "$&" or "$'" must not be read as patterns.
const page = template
  .replace('{{scriptHash}}', () => hash(script))
  .replace('{{styleHash}}', () => hash(style))
  .replace('{{style}}', () => style)
  .replace('{{script}}', () => script);
if (page.split('{{data}}').length !== 2) throw new Error('the page must hold {{data}} exactly once');

const bytes = Buffer.from(page, 'utf8');
const lines = [];
for (let i = 0; i < bytes.length; i += 32) {
  lines.push(Array.from(bytes.subarray(i, i + 32), (b) => `0x${b.toString(16).padStart(2, '0')},`).join(''));
}
const source = `// Generated from web/report/ at build time; do not edit.
#include "web/report_page.h"

namespace morva::web {
namespace {

const unsigned char kPage[] = {
${lines.join('\n')}
0};

}  // namespace

std::string_view ReportPageTemplate() {
  return std::string_view(reinterpret_cast<const char*>(kPage), ${bytes.length});
}

}  // namespace morva::web
`;
mkdirSync(path.dirname(outFile), { recursive: true });
writeFileSync(`${outFile}.tmp`, source);
renameSync(`${outFile}.tmp`, outFile);
