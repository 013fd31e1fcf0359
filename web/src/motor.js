// Loads the WebAssembly interpreter and runs program texts with it. Shared by
// the page's worker and by the command-line check under Node.
'use strict';

// Creates an engine. `criar` is the factory emitted by Emscripten;
// `opções` may carry locateFile for where quelora.wasm lives.
// `aoEscrever`, when given, receives the output line by line while the
// program runs, so a long program shows progress and a stopped one keeps
// what it printed.
async function criarMotor(criar, opções = {}, aoEscrever = null) {
  let saída = [];
  let erros = [];
  const decoder = new TextDecoder('utf-8');
  const texto = (bytes) => decoder.decode(new Uint8Array(bytes));
  const Module = await criar({
    ...opções,
    print: () => {},
    printErr: () => {},
    preRun: [
      (m) => {
        // Byte-wise devices: no line buffering between the program and the
        // page, and UTF-8 is decoded once per run.
        m.FS.init(
          () => null,
          (b) => {
            if (b === null) return;
            saída.push(b);
            if (b === 10 && aoEscrever) {
              aoEscrever(texto(saída));
              saída = [];
            }
          },
          (b) => { if (b !== null) erros.push(b); });
      },
    ],
  });
  // The program text goes through the heap, not the small C stack, whatever
  // its size.
  function comTexto(fonte, f) {
    const n = Module.lengthBytesUTF8(fonte) + 1;
    const p = Module._malloc(n);
    if (!p) return f(0); // the entry points report the missing memory
    try {
      Module.stringToUTF8(fonte, p, n);
      return f(p);
    } finally {
      Module._free(p);
    }
  }
  return {
    // Runs `fonte`; returns {estado, saída, erro}: estado 0 when it ended
    // normally, 1 on an error of the program, 2 when no state could be made;
    // after so.saia also `saiu`, its exit code.
    execute(fonte) {
      saída = [];
      erros = [];
      try {
        const estado = comTexto(fonte, (p) => Module._qlw_execute(p));
        return { estado, saída: texto(saída), erro: texto(erros) };
      } catch (e) {
        // so.saia ends the program through the C library's exit, which
        // leaves by a JavaScript exception: the instance is then spent (its
        // stack was not unwound) and the caller must make a new engine.
        if (!e || e.name !== 'ExitStatus') throw e;
        return { estado: e.status === 0 ? 0 : 1, saída: texto(saída), erro: texto(erros), saiu: e.status };
      }
    },
    // Checks that `fonte` compiles: null, or {início, fim, mensagem} with
    // byte offsets (início -1 when the error has no position).
    analise(fonte) {
      const r = comTexto(fonte, (p) => Module.UTF8ToString(Module._qlw_analise(p)));
      if (r === '') return null;
      const [início, fim, ...resto] = r.split('\t');
      return { início: Number(início), fim: Number(fim), mensagem: resto.join('\t') };
    },
  };
}

// The line of the program named in an error message ("programa:LINHA: ..."),
// or null.
function linhaDoErro(mensagem) {
  const m = /^programa:(\d+):/.exec(mensagem);
  return m ? Number(m[1]) : null;
}

if (typeof module !== 'undefined') module.exports = { criarMotor, linhaDoErro };
