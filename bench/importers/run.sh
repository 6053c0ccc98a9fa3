#!/usr/bin/env bash
# The text import against other readers of the same CSV (data.table's fread on every core and
# Python's csv module, and cat), and the dBASE reader against
# the system-file reader on the same cases.
# Sizes: IMPORTERS_BENCH_CSV_MB (default 200, the size the goal is stated for) and
# IMPORTERS_BENCH_DBF_RECORDS (default 1000000).
set -euo pipefail
build=$1
bin=$build/bench/importers_bench
row() { printf '%-58s %12s %12s  %s\n' "$@"; }
mb=${IMPORTERS_BENCH_CSV_MB:-200}
records=${IMPORTERS_BENCH_DBF_RECORDS:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a/b}'; }
best_of_three() { # command...: prints the fastest wall time in seconds
    local best="" t0 t1 s
    for _ in 1 2 3; do
        t0=$(date +%s%N); "$@" >/dev/null; t1=$(date +%s%N)
        s=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.6f", (b-a)/1e9}')
        if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$s; fi
    done
    echo "$best"
}

"$bin" make-csv "$work" "$mb"
csv=$work/BENCH.CSV
cat "$csv" >/dev/null  # warm the cache
python_csv() { # the best of three of Python's csv module reading the file
    python3 - "$csv" <<'PY'
import csv, sys, time
best = None
for _ in range(3):
    t0 = time.perf_counter()
    with open(sys.argv[1], newline='') as f:
        for _row in csv.reader(f):
            pass
    t = time.perf_counter() - t0
    best = t if best is None else min(best, t)
print("%.6f" % best)
PY
}
have_fread=no
if command -v Rscript >/dev/null 2>&1 && Rscript -e 'library(data.table)' >/dev/null 2>&1; then have_fread=yes; fi
fread_csv() { # the best of three of data.table's fread on every core
    Rscript -e 'suppressMessages(library(data.table)); setDTthreads(0); f <- commandArgs(TRUE)[1]
        best <- Inf; for (i in 1:3) best <- min(best, system.time(fread(f, showProgress = FALSE))[["elapsed"]])
        cat(sprintf("%.6f\n", best))' "$csv"
}
less() { awk -v a="$1" -v b="$2" 'BEGIN{exit !(a<b)}'; }
# Ours and the peers take turns, so that a machine whose speed drifts weighs on all alike; the
# best of each counts.
ours="" python_s="" fread_s=""
for _ in 1 2; do
    read -r t cases < <("$bin" text "$work")
    rm -f "$work/TABULON.TMP"
    p=$(python_csv)
    if [ -z "$ours" ] || less "$t" "$ours"; then ours=$t; fi
    if [ -z "$python_s" ] || less "$p" "$python_s"; then python_s=$p; fi
    if [ $have_fread = yes ]; then
        f=$(fread_csv)
        if [ -z "$fread_s" ] || less "$f" "$fread_s"; then fread_s=$f; fi
    fi
done
echo "# text import ${mb} MB: ours ${ours} s, fread ${fread_s:--} s, Python csv ${python_s} s" >&2
if [ $have_fread = yes ]; then
    r=$(ratio "$fread_s" "$ours")
    row "text import ${mb} MB CSV: fread (all cores) / ours" "${r}x" ">= 1.5x" \
        "$(awk -v r="$r" 'BEGIN{print (r>=1.5) ? "ok" : "SLOW"}')"
else
    row "text import ${mb} MB CSV: fread (all cores) / ours" "-" "-" "data.table not installed"
fi
cat_s=$(best_of_three cat "$csv")
r=$(ratio "$python_s" "$ours")
row "text import ${mb} MB CSV (${cases} cases): Python csv / ours" "${r}x" ">= 10x" \
    "$(awk -v r="$r" 'BEGIN{print (r>=10) ? "ok" : "SLOW"}')"
row "text import ${mb} MB CSV: cat / ours" "$(ratio "$cat_s" "$ours")x" "-" "info"
# tabulon import makes a system file of the same CSV: against keldar's own import of it.
tabulon_bin=$(cd "$build" && pwd)/bin/tabulon
tabulon_import() { rm -f "$work/OUT.SYS"; (cd "$work" && "$tabulon_bin" import BENCH.CSV OUT.SYS 2>/dev/null); }
tabulon_s=$(best_of_three tabulon_import)
rm -f "$work/OUT.SYS"
r=$(ratio "$tabulon_s" "$ours")
row "tabulon import ${mb} MB CSV: tabulon / keldar's import" "${r}x" "<= 1.2x" \
    "$(awk -v r="$r" 'BEGIN{print (r<=1.2) ? "ok" : "SLOW"}')"
rm -f "$csv"

# An SPSS .sav of 1 million cases and 10 variables, written by pspp: tabulon import converting it
# into the host's system file, against pspp reading it (GET FILE and EXECUTE).
if command -v pspp >/dev/null 2>&1; then
    cat > "$work/make.sps" <<'SPS'
SET SEED=1.
INPUT PROGRAM.
LOOP #i = 1 TO 1000000.
COMPUTE v1 = #i.
COMPUTE v2 = RV.UNIFORM(0, 1).
COMPUTE v3 = RV.NORMAL(10, 2).
COMPUTE v4 = TRUNC(RV.UNIFORM(0, 100)).
COMPUTE v5 = RV.UNIFORM(-1000, 1000).
COMPUTE v6 = RV.NORMAL(0, 1).
COMPUTE v7 = TRUNC(RV.UNIFORM(0, 5)).
COMPUTE v8 = RV.UNIFORM(0, 1) * 1000.
COMPUTE v9 = RV.NORMAL(50, 10).
COMPUTE v10 = RV.UNIFORM(0, 1).
END CASE.
END LOOP.
END FILE.
END INPUT PROGRAM.
SAVE OUTFILE='BIG.SAV'.
SPS
    printf "GET FILE='BIG.SAV'.\nEXECUTE.\n" > "$work/read.sps"
    (cd "$work" && pspp make.sps >/dev/null)
    sav_import() { rm -f "$work/SAV.TBN"; (cd "$work" && "$tabulon_bin" import BIG.SAV SAV.TBN 2>/dev/null); }
    pspp_read() { (cd "$work" && pspp read.sps); }
    ours_sav=$(best_of_three sav_import)
    pspp_sav=$(best_of_three pspp_read)
    r=$(ratio "$ours_sav" "$pspp_sav")
    row ".sav 1M cases x 10 variables: tabulon import / pspp reading" "${r}x" "<= 1x" \
        "$(awk -v r="$r" 'BEGIN{print (r<=1) ? "ok" : "SLOW"}')"
    rm -f "$work/BIG.SAV" "$work/SAV.TBN"
else
    row ".sav 1M cases x 10 variables: tabulon import / pspp reading" "-" "<= 1x" "pspp not installed"
fi

"$bin" make-dbf "$work" "$records"
read -r dbase system < <("$bin" dbase "$work")
r=$(ratio "$dbase" "$system")
row "dBASE ${records} records x 10 fields: ours / system file" "${r}x" "<= 2x" \
    "$(awk -v r="$r" 'BEGIN{print (r<=2) ? "ok" : "SLOW"}')"
