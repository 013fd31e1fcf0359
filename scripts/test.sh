#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: the whole suite in the
# normal build, then once more under AddressSanitizer, UndefinedBehaviorSanitizer
# and the core's internal checks, then the fuzzers for longer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# In CI a warning in the project's own code fails the build.
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
cmake --preset default -DQUELORA_WERROR=$werror >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"

# The whole suite again with the sanitizers and the internal checks on.
cmake --preset asan -DQUELORA_WERROR=$werror >/dev/null
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

# The readers of hostile input (chunks, sources, patterns, formats, codecs,
# JSON, templates, sorting) fuzzed once more for a bounded time; the seed
# changes daily.
seed=$(date -u +%Y%m%d)
echo "fuzz seed: $seed"
QUELORA_CHUNK_FUZZ_SECONDS=120 QUELORA_CHUNK_FUZZ_SEED=$seed \
  ./build-asan/tests/quelora_unit --gtest_filter='*Fuzz*' --gtest_brief=1
