#!/usr/bin/env bash
# Runs one script test: run_script.sh INTERPRETER SCRIPT.
# The script runs from its own folder (so that modules beside it, such as
# mods/, are found by relative paths) and must exit 0; when a .saida file sits
# beside it, the standard output must equal it byte for byte.
set -u
interp=$1; script=$2
expected="${script%.ká}.saida"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cd "$(dirname "$script")" || exit 1
"$interp" "$script" >"$out/stdout"
status=$?
if [ $status -ne 0 ]; then echo "exit status $status"; cat "$out/stdout"; exit 1; fi
if [ -f "$expected" ] && ! diff -u "$expected" "$out/stdout"; then exit 1; fi
exit 0
