// Tokenises files with the TextMate grammar given first and prints, as JSON,
// for every file its lines' tokens ([start, end, scopes]) and whether the
// rule stack is back at the top level at the end of the file.
"use strict";
const fs = require("fs");
const path = require("path");
const textmate = require("vscode-textmate");
const oniguruma = require("vscode-oniguruma");

async function main() {
  const [grammarPath, ...files] = process.argv.slice(2);
  const wasm = fs.readFileSync(require.resolve("vscode-oniguruma/release/onig.wasm"));
  await oniguruma.loadWASM(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength));
  const registry = new textmate.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (sources) => new oniguruma.OnigScanner(sources),
      createOnigString: (s) => new oniguruma.OnigString(s),
    }),
    loadGrammar: async () =>
      textmate.parseRawGrammar(fs.readFileSync(grammarPath, "utf8"), path.resolve(grammarPath)),
  });
  const grammar = await registry.loadGrammar("source.quelora");
  const out = {};
  for (const file of files) {
    const lines = fs.readFileSync(file, "utf8").split(/\r\n|\r|\n/);
    let stack = textmate.INITIAL;
    const tokens = [];
    for (const line of lines) {
      const r = grammar.tokenizeLine(line, stack);
      tokens.push(r.tokens.map((t) => [t.startIndex, t.endIndex, t.scopes]));
      stack = r.ruleStack;
    }
    out[file] = { lines, tokens, depth: stack.depth };
  }
  process.stdout.write(JSON.stringify({ initialDepth: textmate.INITIAL.depth, files: out }));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
