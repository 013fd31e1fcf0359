// Checks the WebAssembly interpreter and its entry point under Node: output,
// error messages with their positions, analysis spans and the ordinary
// failures of what needs a real system. Needs build-web/ (scripts/build-web.sh).
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { criarMotor, linhaDoErro } = require('../src/motor.js');

const saída = process.env.QL_WEB_BUILD || path.join(__dirname, '..', '..', 'build-web');
const pronto = fs.existsSync(path.join(saída, 'quelora.wasm'));

let motor;
async function obterMotor() {
  if (!motor) {
    motor = await criarMotor(require(path.join(saída, 'quelora.js')), {
      wasmBinary: fs.readFileSync(path.join(saída, 'quelora.wasm')),
    });
  }
  return motor;
}

test('saída de mostre e es.escreva, na ordem', { skip: !pronto && 'build-web/ ausente' }, async () => {
  const m = await obterMotor();
  const r = m.execute('mostre("olá", 1 + 2)\nes.escreva("sem ", "fim")\nmostre(nulo)');
  assert.deepStrictEqual(r, { estado: 0, saída: 'olá\t3\nsem fimnulo\n', erro: '' });
});

test('exemplos de exemplos/ rodam sem erro', { skip: !pronto && 'build-web/ ausente' }, async () => {
  const m = await obterMotor();
  const pasta = path.join(__dirname, '..', '..', 'exemplos');
  const nomes = fs.readdirSync(pasta).filter((n) => n.endsWith('.ká'));
  assert.ok(nomes.length > 0);
  for (const nome of nomes) {
    const r = m.execute(fs.readFileSync(path.join(pasta, nome), 'utf8'));
    assert.strictEqual(r.erro, '', nome);
    assert.strictEqual(r.estado, 0, nome);
    assert.notStrictEqual(r.saída, '', nome);
  }
});

test('erros de execução trazem a linha', { skip: !pronto && 'build-web/ ausente' }, async () => {
  const m = await obterMotor();
  const casos = [
    ['mostre(1)\nlocal x = nulo\nx.y = 1', 3, "não é possível indexar um valor nulo (local 'x')"],
    ['erro("falhou")', 1, 'falhou'],
    ['local f\nf = função(n) retorne 1 + f(n + 1) fim\nf(1)', 2, 'estouro de pilha'],
    ['mostre(1)' + '('.repeat(100000), 1, 'C levels demais'],
  ];
  for (const [fonte, linha, trecho] of casos) {
    const r = m.execute(fonte);
    assert.strictEqual(r.estado, 1, fonte.slice(0, 40));
    assert.strictEqual(linhaDoErro(r.erro), linha, r.erro);
    assert.ok(r.erro.includes(trecho), r.erro);
  }
  // A long program text goes through the heap, not the C stack.
  const longo = 'local x = 0\n' + 'x = x + 1\n'.repeat(200000) + 'mostre(x)';
  assert.strictEqual(m.analise(longo), null);
  assert.deepStrictEqual(m.execute(longo), { estado: 0, saída: '200000\n', erro: '' });
  // Each run has a fresh state: nothing is left from an earlier program.
  assert.strictEqual(m.execute('global = 1').estado, 0);
  assert.strictEqual(m.execute('mostre(global)').saída, 'nulo\n');
});

test('análise dá o trecho do erro de sintaxe em octetos', { skip: !pronto && 'build-web/ ausente' }, async () => {
  const m = await obterMotor();
  assert.strictEqual(m.analise('mostre("ok")'), null);
  const casos = [
    ['local x = \n(1+', 14, 14, 'programa:2:'],
    ['mostre("ação" 1)', 16, 17, 'programa:1:'],
    ['se verdadeiro então\n  mostre(1)\n', 33, 33, 'programa:3:'],
  ];
  for (const [fonte, início, fim, prefixo] of casos) {
    const r = m.analise(fonte);
    assert.ok(r, fonte);
    assert.deepStrictEqual([r.início, r.fim], [início, fim], r.mensagem);
    assert.ok(r.mensagem.startsWith(prefixo), r.mensagem);
  }
});

test('es e so sem sistema dão as mensagens de costume', { skip: !pronto && 'build-web/ ausente' }, async () => {
  const m = await obterMotor();
  const r = m.execute('mostre(es.abra("/nao/existe"))\nmostre(es.pAbra("ls"))\nmostre(proteja(importe, "nativo"))');
  assert.strictEqual(r.estado, 0, r.erro);
  const linhas = r.saída.split('\n');
  assert.match(linhas[0], /^nulo\t\/nao\/existe: No such file or directory\t\d+$/);
  assert.match(linhas[1], /^nulo\tls: /);
  assert.match(linhas[2], /^falso\t/);
});

test('compactação ida e volta e CRC-32', { skip: !pronto && 'build-web/ ausente' }, async () => {
  const m = await obterMotor();
  const r = m.execute(
    'local t = colar.replique("quelorá ", 20000)\n' +
      'mostre(colar.descompacte(colar.compacte(t)) == t, colar.crc32("123456789"))\n' +
      'mostre(proteja(colar.descompacte, "lixo"))');
  assert.strictEqual(r.erro, '');
  assert.strictEqual(r.saída.split('\n')[0], 'verdadeiro\t3421780262');
  assert.match(r.saída.split('\n')[1], /^falso\t.*dados corrompidos/);
});
