#!/usr/bin/env bash
# Runs each bench/<area>/run.sh with the benchmark build folder and prints one table: a header,
# then one row per figure (figure, measured, goal, verdict). Each run.sh prints rows as
# "%-58s %12s %12s  %s"; their verdict words (ok, PASS, SLOW, FAIL, TOO BIG, info, ...) become
# PASS, FAIL or info here, and an area whose script fails gets a FAIL row of its own. The exit
# status is 1 when any row fails. What each row measures: bench/README.md.
# Usage: run_all.sh BUILD [AREA...]
set -uo pipefail
build=$1; shift
src=$(cd "$(dirname "$0")" && pwd)
areas=("$@")
if [ ${#areas[@]} -eq 0 ]; then
    for script in "$src"/*/run.sh; do areas+=("$(basename "$(dirname "$script")")"); done
fi
row() { printf '%-10s %-58s %12s %12s  %s\n' "$@"; }
row "area" "figure" "measured" "goal" "verdict"
row "----" "------" "--------" "----" "-------"
failed=0
for area in "${areas[@]}"; do
    script=$src/$area/run.sh
    [ -x "$script" ] || { row "$area" "run.sh missing or not executable" "-" "-" "FAIL"; failed=1; continue; }
    out=$(mktemp); err=$(mktemp)
    "$script" "$build" >"$out" 2>"$err"
    rc=$?
    while IFS= read -r line; do
        [ -n "${line// /}" ] || continue
        # Fixed columns: figure 58, a blank, measured 12, a blank, goal 12, two blanks, verdict.
        trim() { sed 's/^ *//; s/ *$//' <<<"$1"; }
        figure=$(trim "${line:0:58}")
        measured=$(trim "${line:59:12}")
        goal=$(trim "${line:72:12}")
        verdict_word=$(trim "${line:84}")
        case "${verdict_word^^}" in
            OK|PASS) verdict=PASS ;;
            INFO|"") verdict=info ;;
            *" NOT INSTALLED"|*SKIP*) verdict="info ($verdict_word)" ;;
            *) verdict="FAIL ($verdict_word)"; failed=1 ;;
        esac
        row "$area" "$figure" "$measured" "$goal" "$verdict"
    done <"$out"
    if [ $rc -ne 0 ]; then
        row "$area" "run.sh ended with status $rc" "-" "-" "FAIL"
        sed 's/^/    /' "$err" | tail -n 5
        failed=1
    fi
    rm -f "$out" "$err"
done
exit $failed
