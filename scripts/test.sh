#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"

# The readers of hostile input (chunks, sources, patterns, formats, codecs,
# JSON, templates, sorting) fuzzed once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, for a bounded time; the seed changes daily.
cmake --preset asan >/dev/null
cmake --build build-asan --target quelora_unit
seed=$(date -u +%Y%m%d)
echo "fuzz seed: $seed"
QUELORA_CHUNK_FUZZ_SECONDS=120 QUELORA_CHUNK_FUZZ_SEED=$seed \
  ./build-asan/tests/quelora_unit --gtest_filter='*Fuzz*' --gtest_brief=1
