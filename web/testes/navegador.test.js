// Drives the built page (build-web/) in Debian's Chromium, headless, served
// from a loopback server: an example's output, a syntax error's marked span,
// stopping an endless loop, and a shared address that restores its program.
// Skips when the page, Chromium or puppeteer-core is missing.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const site = process.env.QL_WEB_BUILD || path.join(__dirname, '..', '..', 'build-web');
const chromium = process.env.QL_CHROMIUM || '/usr/bin/chromium';
let puppeteer = null;
try {
  puppeteer = require('puppeteer-core');
} catch {}
const falta = !fs.existsSync(path.join(site, 'index.html')) ? 'build-web/ ausente'
  : !fs.existsSync(chromium) ? 'chromium ausente'
  : !puppeteer ? 'puppeteer-core ausente' : null;

const tipos = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css',
  '.wasm': 'application/wasm' };

function servir() {
  const servidor = http.createServer((req, res) => {
    const nome = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const arquivo = path.join(site, nome === '/' ? 'index.html' : path.normalize(nome).replace(/^(\.\.[/\\])+/, ''));
    if (!arquivo.startsWith(site) || !fs.existsSync(arquivo) || fs.statSync(arquivo).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': tipos[path.extname(arquivo)] || 'application/octet-stream' });
    fs.createReadStream(arquivo).pipe(res);
  });
  return new Promise((ok) => servidor.listen(0, '127.0.0.1', () => ok(servidor)));
}

async function digitar(página, fonte) {
  await página.evaluate((f) => {
    const v = document.querySelector('.cm-content').cmView.view;
    v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: f } });
  }, fonte);
}

const situação = (página) => página.$eval('#situacao', (e) => e.textContent);
const esperarFim = (página) =>
  página.waitForFunction(() => !document.querySelector('#executar').disabled, { timeout: 20000 });

test('a página no navegador', { skip: falta || false, timeout: 120000 }, async (t) => {
  const servidor = await servir();
  const perfil = fs.mkdtempSync(path.join(os.tmpdir(), 'ql-chromium-'));
  const navegador = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${perfil}`],
  });
  try {
    const página = await navegador.newPage();
    const endereço = `http://127.0.0.1:${servidor.address().port}/`;
    await página.goto(endereço);
    await página.waitForFunction(() => document.querySelector('#situacao').textContent === 'Pronto.', { timeout: 20000 });

    await t.test('um exemplo roda e mostra sua saída', async () => {
      const nomes = await página.$$eval('#exemplos option', (os) => os.map((o) => o.value).filter(Boolean));
      assert.ok(nomes.includes('vitrine'), nomes.join(','));
      await página.select('#exemplos', 'vitrine');
      await página.click('#executar');
      await esperarFim(página);
      const texto = await página.$eval('#saida', (e) => e.textContent);
      assert.ok(texto.startsWith('frutas é uma\tlista\tcom\t3\telementos\n'), texto);
      assert.ok(texto.includes('o contador chegou a\t3\n'), texto);
      assert.match(await situação(página), /^Terminado \(/);
    });

    await t.test('erro de sintaxe marcado no trecho', async () => {
      await digitar(página, 'local ação = 1\nmostre(ação 2)\n');
      await página.click('#executar');
      await esperarFim(página);
      assert.strictEqual(await situação(página), 'Erro de sintaxe.');
      const marcado = await página.$$eval('.ql-erro', (es) => es.map((e) => e.textContent).join(''));
      assert.strictEqual(marcado, '2');
      const mensagem = await página.$eval('.ql-mensagem', (e) => e.textContent);
      assert.match(mensagem, /^programa:2: /);
    });

    await t.test('erro de sintaxe marcado enquanto se digita', async () => {
      await digitar(página, 'mostre("ok")\nlocal = 3\n');
      await página.waitForSelector('.ql-erro', { timeout: 10000 });
      assert.strictEqual(await página.$eval('.ql-erro', (e) => e.textContent), '=');
      assert.strictEqual(await situação(página), 'Erro de sintaxe.'); // from the run before: nothing ran
    });

    await t.test('erro de execução marca a linha', async () => {
      await digitar(página, 'mostre("antes")\nlocal x = nulo\n  x.campo = 1\n');
      await página.click('#executar');
      await esperarFim(página);
      assert.strictEqual(await página.$eval('.ql-erro', (e) => e.textContent), 'x.campo = 1');
      assert.ok((await página.$eval('#saida', (e) => e.textContent)).startsWith('antes\n'));
    });

    await t.test('so.saia termina o programa e o seguinte roda; so.execute falha como de costume', async () => {
      await digitar(página, 'mostre("um")\nso.saia(3)\nmostre("dois")');
      await página.click('#executar');
      await esperarFim(página);
      assert.strictEqual(await página.$eval('#saida', (e) => e.textContent), 'um\n');
      assert.match(await situação(página), /^Terminado por so\.saia com código 3 /);
      await digitar(página, 'mostre(so.execute("ls"))\nmostre(es.pAbra("ls"))');
      await página.click('#executar');
      await esperarFim(página);
      const linhas = (await página.$eval('#saida', (e) => e.textContent)).split('\n');
      assert.match(linhas[0], /^nulo\t.+\t\d+$/);
      assert.match(linhas[1], /^nulo\tls: .+\t\d+$/);
    });

    await t.test('laço sem fim para com o botão Parar', async () => {
      await digitar(página, 'enquanto verdadeiro início fim');
      await página.click('#executar');
      await página.waitForFunction(() => !document.querySelector('#parar').disabled);
      assert.strictEqual(await situação(página), 'Executando…');
      await página.click('#parar');
      await esperarFim(página);
      assert.strictEqual(await situação(página), 'Interrompido.');
      // A new worker takes over: the next program runs.
      await digitar(página, 'mostre(6 * 7)');
      await página.click('#executar');
      await esperarFim(página);
      assert.strictEqual(await página.$eval('#saida', (e) => e.textContent), '42\n');
    });

    await t.test('a saída aparece enquanto o programa roda e fica depois de parar', async () => {
      await digitar(página, 'mostre("começou")\nes.escreva("linha 2\\n")\nenquanto verdadeiro início fim');
      await página.click('#executar');
      await página.waitForFunction(() => document.querySelector('#saida').textContent === 'começou\nlinha 2\n');
      await página.click('#parar');
      await esperarFim(página);
      assert.strictEqual(await página.$eval('#saida', (e) => e.textContent), 'começou\nlinha 2\nPrograma interrompido.\n');
    });

    await t.test('endereço compartilhado restaura o programa', async () => {
      const fonte = 'mostre("compartilhado: ação")\n';
      await digitar(página, fonte);
      await página.waitForFunction(() => location.hash.startsWith('#programa='));
      await new Promise((r) => setTimeout(r, 400)); // the address follows the editor after a pause
      const compartilhado = await página.evaluate(() => location.href);
      const outra = await navegador.newPage();
      await outra.goto(compartilhado);
      await outra.waitForSelector('.cm-content');
      const texto = await outra.evaluate(() => document.querySelector('.cm-content').cmView.view.state.doc.toString());
      assert.strictEqual(texto, fonte);
      if (process.env.QL_WEB_SCREENSHOT) {
        await outra.waitForFunction(() => document.querySelector('#situacao').textContent === 'Pronto.');
        await outra.setViewport({ width: 1100, height: 620 });
        await outra.select('#exemplos', 'vitrine');
        await outra.click('#executar');
        await esperarFim(outra);
        await outra.screenshot({ path: process.env.QL_WEB_SCREENSHOT });
      }
    });
  } finally {
    await navegador.close();
    servidor.close();
    fs.rmSync(perfil, { recursive: true, force: true });
  }
});
