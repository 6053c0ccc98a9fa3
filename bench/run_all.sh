#!/usr/bin/env bash
# Runs each bench/<area>/run.sh with the benchmark build folder and prints one table.
set -uo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)
printf '%-58s %12s %12s  %s\n' "figure" "measured" "goal" "verdict"
for script in "$src"/*/run.sh; do
    [ -x "$script" ] || continue
    "$script" "$build"
done
