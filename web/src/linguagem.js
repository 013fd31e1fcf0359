// Syntax colouring for the editor: a small stream tokenizer over the
// language's lexical rules (reserved words, numerals, strings, long brackets,
// template literals, comments).
import { StreamLanguage } from '@codemirror/language';

const palavras = new Set([
  'e', 'pare', 'início', 'senão', 'senãose', 'fim', 'falso', 'para', 'função', 'vápara', 'se', 'em',
  'local', 'nulo', 'não', 'ou', 'repita', 'retorne', 'então', 'verdadeiro', 'até', 'enquanto',
]);
const constantes = new Set(['verdadeiro', 'falso', 'nulo']);

// A long bracket [[ ]], [=[ ]=] ...: the level is remembered across lines.
function colchete(nível) {
  const fecho = ']' + '='.repeat(nível) + ']';
  return (stream, estado) => {
    const i = stream.string.indexOf(fecho, stream.pos);
    if (i < 0) {
      stream.skipToEnd();
    } else {
      stream.pos = i + fecho.length;
      estado.dentro = null;
    }
    return estado.tipoLongo;
  };
}

function aspas(fecho) {
  return (stream, estado) => {
    let escape = false;
    let c;
    while ((c = stream.next()) != null) {
      if (c === fecho && !escape) {
        estado.dentro = null;
        break;
      }
      escape = !escape && c === '\\';
    }
    return 'string';
  };
}

function normal(stream, estado) {
  if (stream.eatSpace()) return null;
  if (stream.match('--')) {
    const m = stream.match(/^\[(=*)\[/);
    if (m) {
      estado.tipoLongo = 'comment';
      estado.dentro = colchete(m[1].length);
      return estado.dentro(stream, estado);
    }
    stream.skipToEnd();
    return 'comment';
  }
  const longo = stream.match(/^\[(=*)\[/);
  if (longo) {
    estado.tipoLongo = 'string';
    estado.dentro = colchete(longo[1].length);
    return estado.dentro(stream, estado);
  }
  const c = stream.peek();
  if (c === '"' || c === "'" || c === '`') {
    stream.next();
    estado.dentro = aspas(c);
    return estado.dentro(stream, estado);
  }
  if (stream.match(/^0[xX][0-9a-fA-F.]+([pP][+-]?\d+)?/) || stream.match(/^(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?/)) return 'number';
  const nome = stream.match(/^[\p{L}_][\p{L}\p{N}\p{M}_]*/u);
  if (nome) {
    const w = nome[0];
    if (constantes.has(w)) return 'atom';
    if (palavras.has(w)) return 'keyword';
    return stream.match(/^\s*\(/, false) ? 'variableName.function' : 'variableName';
  }
  stream.next();
  return 'operator';
}

export const quelora = StreamLanguage.define({
  name: 'quelora',
  startState: () => ({ dentro: null, tipoLongo: null }),
  copyState: (s) => ({ ...s }),
  token: (stream, estado) => (estado.dentro ? estado.dentro(stream, estado) : normal(stream, estado)),
  languageData: { commentTokens: { line: '--' } },
});
