// Bundles the page into the folder given (build-web/): pagina.js and
// trabalhador.js with esbuild, the static files, and the examples menu made
// from the .ká files of exemplos/.
import { build } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const aqui = path.dirname(fileURLToPath(import.meta.url));
const saída = path.resolve(process.argv[2] ?? path.join(aqui, '..', 'build-web'));
const pastaExemplos = path.join(aqui, '..', 'exemplos');

const exemplos = {};
for (const nome of fs.readdirSync(pastaExemplos).sort()) {
  if (nome.endsWith('.ká')) exemplos[nome.slice(0, -'.ká'.length)] = fs.readFileSync(path.join(pastaExemplos, nome), 'utf8');
}

fs.mkdirSync(saída, { recursive: true });
const comum = { bundle: true, minify: true, format: 'iife', target: 'es2020', charset: 'utf8', logLevel: 'warning' };
await build({ ...comum, entryPoints: [path.join(aqui, 'src', 'pagina.js')], outfile: path.join(saída, 'pagina.js'),
  define: { EXEMPLOS: JSON.stringify(exemplos) } });
await build({ ...comum, entryPoints: [path.join(aqui, 'src', 'trabalhador.js')], outfile: path.join(saída, 'trabalhador.js') });
for (const f of ['index.html', 'pagina.css']) fs.copyFileSync(path.join(aqui, f), path.join(saída, f));
