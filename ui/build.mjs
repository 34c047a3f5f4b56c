// Bundles the UI into DEST: app.js with its lazily loaded chunks and app.css (minified, no source maps) and the
// static files. Usage: node build.mjs DEST
import { build } from 'esbuild';
import { cpSync, mkdirSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const dest = process.argv[2];
if (!dest) {
  console.error('usage: node build.mjs DEST');
  process.exit(2);
}
mkdirSync(dest, { recursive: true });
const common = { bundle: true, minify: !process.env.UI_DEBUG, target: ['es2020'], legalComments: 'none', logLevel: 'warning' };
await build({
  ...common,
  // The editor is a chunk of its own, loaded only where a script is edited, so that the
  // first page loads little.
  entryPoints: { app: join(here, 'src/main.jsx') },
  outdir: dest,
  format: 'esm',
  splitting: true,
  chunkNames: 'chunk-[hash]',
  jsx: 'automatic',
  jsxImportSource: 'preact',
});
await build({ ...common, entryPoints: [join(here, 'src/app.css')], outfile: join(dest, 'app.css') });
for (const name of readdirSync(join(here, 'static'))) cpSync(join(here, 'static', name), join(dest, name));
