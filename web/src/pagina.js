// The playground page: editor, examples, Run and Stop, output, error marks
// and the program kept in the address.
import { EditorState, StateEffect, StateField } from '@codemirror/state';
import { EditorView, Decoration, WidgetType, keymap, lineNumbers, highlightActiveLine } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, indentWithTab } from '@codemirror/commands';
import { syntaxHighlighting, defaultHighlightStyle, indentOnInput, bracketMatching } from '@codemirror/language';
import { quelora } from './linguagem.js';

const { linhaDoErro } = require('./motor.js');

/* global EXEMPLOS */
const exemplos = EXEMPLOS; // {nome: fonte}, from exemplos/ at build time

// ---- the program in the address ------------------------------------------------

function paraEndereço(fonte) {
  const bytes = new TextEncoder().encode(fonte);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function doEndereço(hash) {
  const m = /^#programa=([A-Za-z0-9_-]*)$/.exec(hash);
  if (!m) return null;
  try {
    const bin = atob(m[1].replace(/-/g, '+').replace(/_/g, '/'));
    return new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(bin, (c) => c.charCodeAt(0)));
  } catch {
    return null;
  }
}

// ---- error marks ----------------------------------------------------------------

class Mensagem extends WidgetType {
  constructor(texto) {
    super();
    this.texto = texto;
  }
  eq(outro) {
    return outro.texto === this.texto;
  }
  toDOM() {
    const div = document.createElement('div');
    div.className = 'ql-mensagem';
    div.textContent = this.texto;
    return div;
  }
}

const marcarErro = StateEffect.define();
const campoErro = StateField.define({
  create: () => Decoration.none,
  update(marcas, tr) {
    marcas = marcas.map(tr.changes);
    for (const e of tr.effects) {
      if (e.is(marcarErro)) marcas = e.value ? construirMarcas(tr.state, e.value) : Decoration.none;
    }
    if (tr.docChanged) marcas = Decoration.none; // a stale mark would point at the wrong text
    return marcas;
  },
  provide: (f) => EditorView.decorations.from(f),
});

function construirMarcas(state, { de, até, mensagem }) {
  const doc = state.doc;
  de = Math.max(0, Math.min(de, doc.length));
  até = Math.max(de, Math.min(até, doc.length));
  if (até === de) {
    // An empty span (the end of the text): mark the character before it or,
    // on an empty line, nothing but the message.
    if (de > 0 && doc.lineAt(de).from < de) de -= 1;
    else if (até < doc.lineAt(de).to) até += 1;
  }
  const linha = doc.lineAt(até > de ? até - 1 : de);
  const partes = [];
  if (até > de) partes.push(Decoration.mark({ class: 'ql-erro' }).range(de, até));
  partes.push(Decoration.widget({ widget: new Mensagem(mensagem), block: true, side: 1 }).range(linha.to));
  return Decoration.set(partes, true);
}

// Byte offsets of the interpreter to offsets of the editor's text.
function índiceDeOcteto(texto, octeto) {
  let bytes = 0;
  let i = 0;
  while (i < texto.length && bytes < octeto) {
    const cp = texto.codePointAt(i);
    bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    i += cp >= 0x10000 ? 2 : 1;
  }
  return i;
}

// ---- page -----------------------------------------------------------------------

const el = (id) => document.getElementById(id);
const saída = el('saida');
const situação = el('situacao');
const botãoExecutar = el('executar');
const botãoParar = el('parar');
const menu = el('exemplos');

let atualizarEndereço = 0;
let analisarDepois = 0;
let pedidoDeAnálise = 0; // the latest check sent while typing
const editor = new EditorView({
  parent: el('editor'),
  state: EditorState.create({
    doc: doEndereço(location.hash) ?? exemplos[Object.keys(exemplos)[0]] ?? '',
    extensions: [
      lineNumbers(),
      history(),
      highlightActiveLine(),
      indentOnInput(),
      bracketMatching(),
      quelora,
      syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
      keymap.of([
        { key: 'Ctrl-Enter', run: () => (executar(), true) },
        indentWithTab,
        ...defaultKeymap,
        ...historyKeymap,
      ]),
      campoErro,
      EditorView.lineWrapping,
      EditorView.updateListener.of((u) => {
        if (!u.docChanged) return;
        clearTimeout(atualizarEndereço);
        atualizarEndereço = setTimeout(guardarNoEndereço, 300);
        clearTimeout(analisarDepois);
        analisarDepois = setTimeout(analisarAgora, 700);
      }),
    ],
  }),
});

function guardarNoEndereço() {
  window.history.replaceState(null, '', '#programa=' + paraEndereço(editor.state.doc.toString()));
}

for (const nome of Object.keys(exemplos)) {
  const op = document.createElement('option');
  op.value = nome;
  op.textContent = nome;
  menu.appendChild(op);
}
menu.addEventListener('change', () => {
  const fonte = exemplos[menu.value];
  if (fonte === undefined) return;
  editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: fonte } });
  guardarNoEndereço();
  menu.value = '';
});

let trabalhador = null;
let rodando = false;

function novoTrabalhador() {
  trabalhador = new Worker('trabalhador.js');
  trabalhador.onmessage = aoReceber;
  trabalhador.onerror = (e) => {
    terminar('Falha interna: ' + (e.message || 'erro no trabalhador'), 'erro');
  };
}

// Output arriving line by line is gathered and added once per frame.
let pendente = '';
function acrescentar(texto) {
  if (pendente === '') requestAnimationFrame(descarregar);
  pendente += texto;
}
function descarregar() {
  if (pendente === '') return;
  saída.appendChild(document.createTextNode(pendente));
  pendente = '';
}

function mostrarSaída(texto, classe) {
  descarregar();
  const span = document.createElement('span');
  if (classe) span.className = classe;
  span.textContent = texto;
  saída.appendChild(span);
}

function terminar(mensagem, classe) {
  rodando = false;
  botãoExecutar.disabled = false;
  botãoParar.disabled = true;
  situação.textContent = mensagem;
  situação.className = classe || '';
}

function aoReceber(ev) {
  const m = ev.data;
  const fonte = editor.state.doc.toString();
  if (m.tipo === 'pronto') {
    if (!rodando) situação.textContent = 'Pronto.';
  } else if (m.tipo === 'falha') {
    terminar('Não foi possível carregar o interpretador: ' + m.mensagem, 'erro');
  } else if (m.tipo === 'análise') {
    if (m.pedido === pedidoDeAnálise && !rodando && m.erro && m.erro.início >= 0 && fonte === textoAnalisado) {
      marcar(índiceDeOcteto(fonte, m.erro.início), índiceDeOcteto(fonte, m.erro.fim), m.erro.mensagem);
    }
  } else if (m.tipo === 'saída') {
    acrescentar(m.texto);
  } else if (m.tipo === 'sintaxe') {
    mostrarSaída(m.mensagem + '\n', 'erro');
    if (m.início >= 0) {
      marcar(índiceDeOcteto(fonte, m.início), índiceDeOcteto(fonte, m.fim), m.mensagem);
    }
    terminar('Erro de sintaxe.', 'erro');
  } else if (m.tipo === 'fim') {
    mostrarSaída(m.saída);
    if (m.erro) {
      mostrarSaída(m.erro, 'erro');
      const n = linhaDoErro(m.erro);
      if (n !== null && n >= 1 && n <= editor.state.doc.lines) {
        const linha = editor.state.doc.line(n);
        const recuo = /^\s*/.exec(linha.text)[0].length;
        marcar(linha.from + recuo, linha.to, m.erro.split('\n')[0]);
      }
    }
    const tempo = `(${(m.ms / 1000).toFixed(2).replace('.', ',')} s)`;
    if (m.saiu !== undefined) terminar(`Terminado por so.saia com código ${m.saiu} ${tempo}.`, m.estado === 0 ? 'ok' : 'erro');
    else terminar(m.estado === 0 ? `Terminado ${tempo}.` : `Terminado com erro ${tempo}.`, m.estado === 0 ? 'ok' : 'erro');
  }
}

// A syntax error is marked while the user types, once the text has rested;
// an answer for an older text, or one that comes while a program runs, is
// dropped.
let textoAnalisado = '';
function analisarAgora() {
  if (rodando || !trabalhador) return;
  textoAnalisado = editor.state.doc.toString();
  trabalhador.postMessage({ fonte: textoAnalisado, analisar: ++pedidoDeAnálise });
}

function marcar(de, até, mensagem) {
  editor.dispatch({ effects: marcarErro.of({ de, até, mensagem }) });
}

function executar() {
  if (rodando) return;
  clearTimeout(analisarDepois);
  pedidoDeAnálise++;
  saída.textContent = '';
  pendente = '';
  editor.dispatch({ effects: marcarErro.of(null) });
  rodando = true;
  botãoExecutar.disabled = true;
  botãoParar.disabled = false;
  situação.textContent = 'Executando…';
  situação.className = '';
  trabalhador.postMessage({ fonte: editor.state.doc.toString() });
}

function parar() {
  if (!rodando) return;
  trabalhador.terminate();
  novoTrabalhador();
  mostrarSaída('Programa interrompido.\n', 'aviso');
  terminar('Interrompido.', 'aviso');
}

botãoExecutar.addEventListener('click', executar);
botãoParar.addEventListener('click', parar);
window.addEventListener('hashchange', () => {
  const fonte = doEndereço(location.hash);
  if (fonte !== null && fonte !== editor.state.doc.toString()) {
    editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: fonte } });
  }
});
novoTrabalhador();
