#!/usr/bin/env bash
# Sets up the machine, builds, and runs the interpreter on the example program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build build --target quelora
./build/src/quelora exemplos/vitrine.ká
