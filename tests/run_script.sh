#!/usr/bin/env bash
# Runs one script test: the interpreter must exit 0, and when a .saida file
# sits beside the script, the standard output must equal it.
set -u
interp=$1; script=$2
expected="${script%.ká}.saida"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$interp" "$script" >"$out/stdout"
status=$?
if [ $status -ne 0 ]; then echo "exit status $status"; cat "$out/stdout"; exit 1; fi
if [ -f "$expected" ] && ! diff -u "$expected" "$out/stdout"; then exit 1; fi
exit 0
