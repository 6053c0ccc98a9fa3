#!/usr/bin/env bash
# The whole job as a person runs it, against its peers measured in the same run: a CSV file of
# JOB_BENCH_CASES cases (default 2 million; KELDAR_BENCH_LARGE=1 makes it 10 million) through
# `tabulon run` to the end of the listing, the default plots on, every key answered as soon as it
# is asked for; split by phase. The peers read the same file and fit the same model with its
# standard errors: pandas read_csv + SciPy curve_fit(method="lm"), and data.table fread (every
# core) + minpack.lm nlsLM. Each side runs twice, taking turns; the best of each counts.
# Usage: run.sh BUILD_DIR   (a build with -DKELDAR_BENCHMARKS=ON)
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
row() { printf '%-58s %12s %12s  %s\n' "$1" "$2" "$3" "$4"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
less() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
cases=${JOB_BENCH_CASES:-2000000}
[ "${KELDAR_BENCH_LARGE:-0}" = 1 ] && cases=${JOB_BENCH_CASES:-10000000}
label=$(awk -v n="$cases" 'BEGIN { printf (n % 1000000 == 0) ? "%dM" : "%d", (n % 1000000 == 0) ? n / 1000000 : n }')

# A short folder: the link file holds 60 characters of it.
work=$(mktemp -d /tmp/kjob.XXXXXX)
trap 'rm -rf "$work"' EXIT
for prog in keldar tabulon; do cp "$build/bin/$prog" "$work/"; done
cp "$build/bin/curvax" "$work/curvax.real"
# The wrapper that notes when the regression program starts and ends: job_bench as "curvax".
cp "$build/bench/job_bench" "$work/curvax"
"$build/bench/job_bench" gen "$work/SMALL.CSV" 1000
"$build/bench/job_bench" gen "$work/JOB.CSV" "$cases"
cat "$work/JOB.CSV" >/dev/null
# The model typed into the form once, on a small file: the defaults file keeps it for the runs.
if ! "$build/bench/job_bench" model "$work" SMALL.CSV >/dev/null 2>"$work/model.err"; then
    row "whole job ${label} cases: setting up the model" "-" "-" "FAIL"
    sed 's/^/# /' "$work/model.err" >&2
    exit 1
fi
rm -f "$work/TABULON.TMP"

have_scipy=no have_r=no
/usr/bin/python3 -c "import pandas, scipy" 2>/dev/null && have_scipy=yes
command -v Rscript >/dev/null && Rscript -e 'library(data.table); library(minpack.lm)' >/dev/null 2>&1 && have_r=yes
best="" best_phases="" scipy_s="" r_s="" scipy_parts="" r_parts=""
for _ in 1 2; do
    if ! read -r import command curvax listing total < <("$build/bench/job_bench" run "$work" JOB.CSV 2>"$work/run.err"); then
        row "whole job ${label} cases through tabulon run" "-" "-" "FAIL"
        sed 's/^/# /' "$work/run.err" >&2
        exit 1
    fi
    rm -f "$work/TABULON.TMP"
    if [ -z "$best" ] || less "$total" "$best"; then best=$total; best_phases="$import $command $curvax $listing"; fi
    if [ $have_scipy = yes ]; then
        read -r a b < <(/usr/bin/python3 "$here/scipy_job.py" "$work/JOB.CSV" 2>>"$work/peers.err")
        t=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a + b }')
        if [ -z "$scipy_s" ] || less "$t" "$scipy_s"; then scipy_s=$t; scipy_parts="read $a, fit $b"; fi
    fi
    if [ $have_r = yes ]; then
        read -r a b < <(Rscript "$here/r_job.R" "$work/JOB.CSV" 2>>"$work/peers.err")
        t=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a + b }')
        if [ -z "$r_s" ] || less "$t" "$r_s"; then r_s=$t; r_parts="read $a, fit $b"; fi
    fi
done
read -r import command curvax listing <<<"$best_phases"
echo "# whole job ${label}: ours ${best} s (import ${import}, command file ${command}, curvax ${curvax}, listing ${listing});" \
     "SciPy ${scipy_s:--} s (${scipy_parts:--}); R ${r_s:--} s (${r_parts:--})" >&2
grep -h "se" "$work/peers.err" 2>/dev/null | sort -u | sed 's/^/# /' >&2
row "whole job ${label} cases: tabulon run to the listing's end (s)" "$best" "-" "info"
row "  import: start, text import, the form shown (s)" "$import" "-" "info"
row "  command file: F10 to the regression program's start (s)" "$command" "-" "info"
row "  curvax: read, fit, statistics, 3 plots, listing (s)" "$curvax" "-" "info"
row "  listing paged to its end, keldar's exit (s)" "$listing" "-" "info"
ours_part=$(awk -v a="$import" -v b="$command" -v c="$listing" 'BEGIN { printf "%.3f", a + b + c }')
row "  keldar's part: import, command file, listing (s)" "$ours_part" "-" "info"
fastest="" fastest_name=""
for peer in "SciPy (read_csv + curve_fit lm):$scipy_s" "R (fread + nlsLM):$r_s"; do
    name=${peer%%:*} t=${peer##*:}
    [ -n "$t" ] || { row "whole job ${label}: $name" "-" "-" "not installed"; continue; }
    row "whole job ${label}: $name, read and fit (s)" "$t" "-" "info"
    if [ -z "$fastest" ] || less "$t" "$fastest"; then fastest=$t; fastest_name=$name; fi
done
if [ -n "$fastest" ]; then
    r=$(ratio "$fastest" "$best")
    row "whole job ${label}: fastest peer (${fastest_name%% *}) / ours" "${r}x" ">= 5x" \
        "$(awk -v r="$r" 'BEGIN { print (r >= 5) ? "PASS" : "SLOW" }')"
    row "whole job ${label}: fastest peer / keldar's part alone" "$(ratio "$fastest" "$ours_part")x" "-" "info"
else
    row "whole job ${label}: fastest peer / ours" "-" ">= 5x" "SKIPPED (no peer installed)"
fi
