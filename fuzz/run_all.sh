#!/usr/bin/env bash
# Runs every libFuzzer target in BUILD/fuzz for SECONDS each, on a copy of its corpus.
set -euo pipefail
build=$1; seconds=${2:-60}
src=$(cd "$(dirname "$0")" && pwd)
status=0
for bin in "$build"/fuzz/fuzz_*; do
    [ -x "$bin" ] || continue
    name=$(basename "$bin")
    corpus=$(find "$src" -type d -name "corpus_${name#fuzz_}" | head -n1)
    work=$(mktemp -d)
    [ -n "$corpus" ] && cp -r "$corpus"/. "$work"/
    echo "== $name for ${seconds}s"
    if ! "$bin" -max_total_time="$seconds" -print_final_stats=0 "$work" 2>"$work.log"; then
        echo "FINDING in $name:"; tail -n 40 "$work.log"; status=1
    fi
    rm -rf "$work" "$work.log"
done
exit $status
