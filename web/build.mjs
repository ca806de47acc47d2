// Bundles the dashboard for embedding: node build.mjs <node_modules dir> <output dir>.
// Writes <output>/index.html and <output>/assets/<name>-<hash>.<ext>; the page names the hashed
// files, so a changed asset always gets a new name and can be cached for good. Beside each file
// that compresses, a <file>.gz for browsers that accept gzip.
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { createHash } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const [nodeModules, outDir] = process.argv.slice(2);
if (!nodeModules || !outDir) {
  console.error('usage: node build.mjs <node_modules dir> <output dir>');
  process.exit(2);
}
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(path.resolve(nodeModules), 'noop.js'));
const esbuild = require('esbuild');

const assets = path.join(outDir, 'assets');
rmSync(outDir, { recursive: true, force: true });
mkdirSync(assets, { recursive: true });

const result = await esbuild.build({
  entryPoints: [path.join(here, 'src', 'main.js')],
  bundle: true,
  minify: true,
  format: 'esm',
  target: ['es2020'],
  outdir: assets,
  entryNames: '[name]-[hash]',
  nodePaths: [path.resolve(nodeModules)],
  metafile: true,
  legalComments: 'none',
  logLevel: 'warning',
});

const outputs = Object.keys(result.metafile.outputs).map((f) => path.basename(f));
const script = outputs.find((f) => f.endsWith('.js'));
const style = outputs.find((f) => f.endsWith('.css'));
if (!script || !style) throw new Error(`unexpected bundle: ${outputs.join(', ')}`);

// The icon is copied under a name of its content's hash, like the bundle.
const icon = readFileSync(path.join(here, 'src', 'icon.svg'));
const iconName = `icon-${createHash('sha256').update(icon).digest('hex').slice(0, 8)}.svg`;
copyFileSync(path.join(here, 'src', 'icon.svg'), path.join(assets, iconName));

const page = readFileSync(path.join(here, 'src', 'index.html'), 'utf8')
  .replaceAll('{{script}}', `/assets/${script}`)
  .replaceAll('{{style}}', `/assets/${style}`)
  .replaceAll('{{icon}}', `/assets/${iconName}`);
writeFileSync(path.join(outDir, 'index.html'), page);

for (const file of ['index.html', ...readdirSync(assets).map((a) => `assets/${a}`)]) {
  const body = readFileSync(path.join(outDir, file));
  const packed = gzipSync(body, { level: 9 });
  if (packed.length < body.length * 0.9) writeFileSync(path.join(outDir, `${file}.gz`), packed);
}
