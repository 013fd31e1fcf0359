// Liga o editor ao servidor de linguagem quelora-ls, que fala LSP pela
// entrada e saída padrão. As cores vêm da gramática TextMate ao lado.
"use strict";
const vscode = require("vscode");
const { LanguageClient } = require("vscode-languageclient/node");

let cliente;

function activate(contexto) {
  const programa = vscode.workspace.getConfiguration("quelora").get("servidor.caminho") || "quelora-ls";
  const servidor = { command: programa, args: [] };
  cliente = new LanguageClient("quelora", "Quelorá", { run: servidor, debug: servidor }, {
    documentSelector: [{ language: "quelora" }],
  });
  contexto.subscriptions.push({ dispose: () => cliente && cliente.stop() });
  return cliente.start();
}

function deactivate() {
  return cliente ? cliente.stop() : undefined;
}

module.exports = { activate, deactivate };
