// The page's worker: loads the interpreter and runs the programs it is sent,
// so that a program that never ends only ever blocks this thread (the page
// ends the worker with the Stop button).
/* global importScripts, criarQuelora */
const { criarMotor } = require('./motor.js');

importScripts('quelora.js');
const novoMotor = () => criarMotor(criarQuelora, {}, (texto) => self.postMessage({ tipo: 'saída', texto }));
let pronto = novoMotor();

self.onmessage = async (ev) => {
  const motor = await pronto;
  const { fonte, analisar } = ev.data;
  if (analisar) {
    // Checking while the user types: only the analysis, nothing runs.
    self.postMessage({ tipo: 'análise', pedido: analisar, erro: motor.analise(fonte) });
    return;
  }
  const t0 = performance.now();
  const sintaxe = motor.analise(fonte);
  if (sintaxe) {
    self.postMessage({ tipo: 'sintaxe', ...sintaxe });
    return;
  }
  const r = motor.execute(fonte);
  if (r.saiu !== undefined) pronto = novoMotor();
  self.postMessage({ tipo: 'fim', ...r, ms: performance.now() - t0 });
};
pronto.then(() => self.postMessage({ tipo: 'pronto' }), (e) => self.postMessage({ tipo: 'falha', mensagem: String(e) }));
