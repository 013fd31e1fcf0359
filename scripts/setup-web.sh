#!/usr/bin/env bash
# Tools for the browser playground (web/): Emscripten for the WebAssembly
# build, Chromium for the page's browser test, and the page's npm packages
# (pinned in web/package.json). Kept apart from setup.sh so that the main
# build and its CI never wait for them.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if ! command -v emcc >/dev/null || ! command -v chromium >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends emscripten chromium
fi
cd "$here/web"
npm ci --no-audit --no-fund
