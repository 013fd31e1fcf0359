#!/usr/bin/env bash
# Builds the browser playground into build-web/: the interpreter compiled to
# WebAssembly (build-web/wasm is its CMake tree) and the page bundled by
# esbuild. Needs the tools of scripts/setup-web.sh. Serve the result with
#   python3 -m http.server -d build-web
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-web"
# Debian's Emscripten runs its JavaScript tools with the system's Node.js and
# finds their modules (acorn) in Debian's Node.js folder.
export NODE_PATH="/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}"
if [ ! -f "$out/wasm/build.ninja" ]; then
  emcmake cmake -S "$root/web" -B "$out/wasm" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$out/wasm"
cp "$out/wasm/quelora.js" "$out/wasm/quelora.wasm" "$out/"
if [ "${1:-}" = "--so-wasm" ]; then exit 0; fi
cd "$root/web"
[ -d node_modules ] || npm ci --no-audit --no-fund
node build.mjs "$out"
