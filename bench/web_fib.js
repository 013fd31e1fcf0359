#!/usr/bin/env node
// Times fib(27) in the playground page (headless Chromium) against the native
// interpreter. Both sides time the call inside the program with so.relógio()
// (processor time natively; in the browser the C library's clock follows the
// page's clock), so process start-up and page loading are left out.
// A measurement, not a test.
// Usage: node bench/web_fib.js [build-web] [quelora]   (after scripts/build-web.sh
// and a release build: cmake --preset release && cmake --build build-release --target quelora)
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const raiz = path.join(__dirname, '..');
const site = path.resolve(process.argv[2] || path.join(raiz, 'build-web'));
const nativo = path.resolve(process.argv[3] || path.join(raiz, 'build-release', 'src', 'quelora'));
const puppeteer = require(path.join(raiz, 'web', 'node_modules', 'puppeteer-core'));
const vezes = 7;
const fonte = 'local função fib(n)\n  se n < 2 então retorne n fim\n  retorne fib(n - 1) + fib(n - 2)\nfim\nlocal t0 = so.relógio()\nlocal r = fib(27)\nlocal ms = (so.relógio() - t0) * 1000\nmostre(r, ms)\n';
const mediana = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function lerTempo(saída) {
  const [r, ms] = saída.trim().split('\t');
  if (r !== '196418') throw new Error('saída inesperada: ' + saída);
  return Number(ms);
}

function medirNativo() {
  const arquivo = path.join(os.tmpdir(), `fib27-${process.pid}.ká`);
  fs.writeFileSync(arquivo, fonte);
  const tempos = [];
  for (let i = 0; i < vezes; i++) {
    tempos.push(lerTempo(execFileSync(nativo, [arquivo], { encoding: 'utf8' })));
  }
  fs.rmSync(arquivo);
  return mediana(tempos);
}

async function medirPágina() {
  const servidor = http.createServer((req, res) => {
    const nome = new URL(req.url, 'http://x').pathname;
    const arquivo = path.join(site, nome === '/' ? 'index.html' : path.basename(nome));
    if (!fs.existsSync(arquivo)) return res.writeHead(404).end();
    const tipo = arquivo.endsWith('.wasm') ? 'application/wasm' : arquivo.endsWith('.js') ? 'text/javascript' : 'text/html';
    res.writeHead(200, { 'content-type': tipo });
    fs.createReadStream(arquivo).pipe(res);
  });
  await new Promise((ok) => servidor.listen(0, '127.0.0.1', ok));
  const perfil = fs.mkdtempSync(path.join(os.tmpdir(), 'ql-bench-'));
  const navegador = await puppeteer.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', `--user-data-dir=${perfil}`],
  });
  try {
    const página = await navegador.newPage();
    await página.goto(`http://127.0.0.1:${servidor.address().port}/`);
    await página.waitForFunction(() => document.querySelector('#situacao').textContent === 'Pronto.');
    await página.evaluate((f) => {
      const v = document.querySelector('.cm-content').cmView.view;
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: f } });
    }, fonte);
    const tempos = [];
    for (let i = 0; i < vezes; i++) {
      await página.click('#executar');
      await página.waitForFunction(() => !document.querySelector('#executar').disabled, { timeout: 60000 });
      tempos.push(lerTempo(await página.$eval('#saida', (e) => e.textContent)));
    }
    return mediana(tempos);
  } finally {
    await navegador.close();
    servidor.close();
    fs.rmSync(perfil, { recursive: true, force: true });
  }
}

(async () => {
  const n = medirNativo();
  const p = await medirPágina();
  console.log(`fib(27), mediana de ${vezes}: nativo ${n.toFixed(1)} ms, página ${p.toFixed(1)} ms, razão ${(p / n).toFixed(2)}`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
