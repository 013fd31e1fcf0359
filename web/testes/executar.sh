#!/usr/bin/env bash
# Runs one of the playground's Node tests for ctest; exits 77 (skipped) when
# what it needs is not there: the page built by scripts/build-web.sh and, for
# the browser test, Chromium and puppeteer-core (scripts/setup-web.sh).
set -u
teste="$1"
raiz="$(cd "$(dirname "$0")/../.." && pwd)"
site="${QL_WEB_BUILD:-$raiz/build-web}"
command -v node >/dev/null || { echo "node ausente: pulado"; exit 77; }
[ -f "$site/quelora.wasm" ] || { echo "$site sem a página: pulado (scripts/build-web.sh)"; exit 77; }
if [ "$teste" = navegador ]; then
  [ -x "${QL_CHROMIUM:-/usr/bin/chromium}" ] || { echo "chromium ausente: pulado"; exit 77; }
  [ -d "$raiz/web/node_modules/puppeteer-core" ] || { echo "puppeteer-core ausente: pulado"; exit 77; }
  [ -f "$site/index.html" ] || { echo "$site sem a página: pulado"; exit 77; }
fi
exec node --test "$raiz/web/testes/$teste.test.js"
