#!/usr/bin/env bash
# Runs each bench/<area>/run.sh with the benchmark build folder and prints one table: a header,
# then one row per figure (figure, measured, goal, verdict). Each run.sh prints rows as
# "%-58s %12s %12s  %s" (lines starting with # are notes and left out); their verdict words
# (ok, PASS, SLOW, FAIL, TOO BIG, info, ...) become PASS, FAIL or info here, and an area whose
# script fails gets a FAIL row of its own. The exit status is 1 when any row fails. What each row measures: bench/README.md.
# Usage: run_all.sh BUILD [AREA...]
set -uo pipefail
build=$1; shift
src=$(cd "$(dirname "$0")" && pwd)
areas=("$@")
if [ ${#areas[@]} -eq 0 ]; then
    for script in "$src"/*/run.sh; do areas+=("$(basename "$(dirname "$script")")"); done
fi
row() { printf '%-10s %-66s %12s %12s  %s\n' "$@"; }
row "area" "figure" "measured" "goal" "verdict"
row "----" "------" "--------" "----" "-------"
failed=0
for area in "${areas[@]}"; do
    script=$src/$area/run.sh
    [ -x "$script" ] || { row "$area" "run.sh missing or not executable" "-" "-" "FAIL"; failed=1; continue; }
    out=$(mktemp); err=$(mktemp)
    "$script" "$build" >"$out" 2>"$err"
    rc=$?
    python3 - "$area" "$out" <<'PY' || failed=1
import re, sys
area, path = sys.argv[1], sys.argv[2]
bad = False
for line in open(path, encoding="utf-8", errors="replace"):
    line = line.rstrip("\n")
    if not line.strip() or line.startswith("#"):
        continue
    # "%-58s %12s %12s  %s": padded fields are apart by two blanks or more; a figure longer
    # than 58 characters pushes the rest right but keeps that gap. Fixed columns otherwise.
    parts = re.split(r" {2,}", line.strip())
    if len(parts) == 4:
        figure, measured, goal, word = parts
    else:
        figure, measured, goal, word = (line[:58].strip(), line[59:71].strip(), line[72:84].strip(),
                                        line[84:].strip())
    w = word.upper()
    if w in ("OK", "PASS"):
        verdict = "PASS"
    elif w in ("INFO", "") or "NOT INSTALLED" in w or "SKIP" in w:
        verdict = "info" if w in ("INFO", "") else "info (%s)" % word
    else:
        verdict = "FAIL" if w == "FAIL" else "FAIL (%s)" % word
        bad = True
    print("%-10s %-66s %12s %12s  %s" % (area, figure, measured, goal, verdict))
sys.exit(1 if bad else 0)
PY
    if [ $rc -ne 0 ]; then
        row "$area" "run.sh ended with status $rc" "-" "-" "FAIL"
        sed 's/^/    /' "$err" | tail -n 5
        failed=1
    fi
    rm -f "$out" "$err"
done
exit $failed
