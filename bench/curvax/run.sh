#!/usr/bin/env bash
# curvax against its peers, side by side in one run, on the same data and start values:
#   a fit of y = a*exp(-b*x)+c to 1,000,000 points from a=1, b=0.1, c=0, and the 54 NIST StRD
#   fits from their certified start vectors. Peers that are not installed are skipped. Also the
#   whole program on a 1e6-case command file, and on a 50 MB command line against a 5 MB one. The
#   profile-likelihood limits of the 1,000,000-point fit's three parameters are timed against
#   the fit itself (goal: no more than the fit). At 10 million cases: curvax's peak memory per
#   case and its three plots' share of the fit's time.
# Usage: run.sh BUILD_DIR   (a build with -DKELDAR_BENCHMARKS=ON)
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bench=$build/bench
nist=$root/tests/data/nist
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

row() { printf '%-58s %12s %12s  %s\n' "$1" "$2" "$3" "$4"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r + 0 >= g + 0) ? "PASS" : "FAIL" }'; }

if [ ! -x "$bench/curvax_bench" ]; then
    row "curvax benchmarks" "-" "-" "SKIPPED (curvax_bench not built)"
    exit 0
fi

points=1000000
data=$work/exp.csv
"$bench/curvax_bench" gen $points "$data"

# --- the 1,000,000-point fit ---
t_curvax=$("$bench/curvax_bench" exp "$data" 2>"$work/curvax.log")
row "curvax: fit of a*exp(-b*x)+c, 1e6 points (s)" "$t_curvax" "-" "info"
fastest=""
note_peer() { # name seconds
    row "$1: the same fit (s)" "$2" "-" "info"
    row "$1 / curvax, 1e6-point fit" "$(ratio "$2" "$t_curvax")" "-" "info"
    if [ -z "$fastest" ] || awk -v a="$2" -v b="$fastest" 'BEGIN { exit !(a < b) }'; then fastest=$2; fastest_name=$1; fi
}
if /usr/bin/python3 -c "import scipy" 2>/dev/null; then
    note_peer "SciPy least_squares (lm)" "$(/usr/bin/python3 "$here/scipy_peer.py" "$data" 2>/dev/null)"
fi
if [ -x "$bench/curvax_gsl_peer" ]; then
    note_peer "GSL multifit_nlinear" "$("$bench/curvax_gsl_peer" exp "$data" 2>/dev/null)"
fi
if command -v Rscript >/dev/null && Rscript -e 'library(minpack.lm)' >/dev/null 2>&1; then
    Rscript "$here/r_peer.R" "$data" >"$work/r.txt" 2>/dev/null
    note_peer "R nlsLM" "$(awk '$1 == "nlsLM" { print $2 }' "$work/r.txt")"
    t_nls=$(awk '$1 == "nls" { print $2 }' "$work/r.txt")
    [ "$t_nls" != "NA" ] && row "R nls: the same fit (s), for reference" "$t_nls" "-" "info"
fi
if [ -n "$fastest" ]; then
    r=$(ratio "$fastest" "$t_curvax")
    row "fastest peer ($fastest_name) / curvax, 1e6 points" "$r" ">= 5" "$(verdict "$r" 5)"
else
    row "fastest peer / curvax, 1e6 points" "-" ">= 5" "SKIPPED (no peer installed)"
fi

# The profile-likelihood limits of the same fit's three parameters cost no more than the fit.
read -r t_fit t_profile < <("$bench/curvax_bench" profile "$data" 2>"$work/profile.log")
row "curvax: profile limits of a, b and c, 1e6 points (s)" "$t_profile" "-" "info"
r=$(ratio "$t_profile" "$t_fit")
row "curvax: profile limits / the fit, 1e6 points" "$r" "<= 1" "$(awk -v r="$r" 'BEGIN { print (r + 0 <= 1) ? "PASS" : "FAIL" }')"

# The whole program on the same data as a command file (reading 1e6 DATA lines included).
if [ -x "$build/bin/curvax" ]; then
    mkdir -p "$work/run"
    { printf 'VARIABLES x,y\r\nPARAMETERS a=1,b=0.1,c=0\r\nFUNCTION y = a*exp(-b*x)+c\r\nDATA\r\n'; cat "$data"; } >"$work/run/BIG.VRX"
    t0=$(date +%s.%N)
    (cd "$work/run" && "$build/bin/curvax" BIG.VRX </dev/null >/dev/null 2>&1)
    t1=$(date +%s.%N)
    row "curvax program, 1e6-case command file, all of it (s)" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')" "-" "info"
fi

# Memory and plots at 10 million cases (KELDAR_BENCH_CURVAX_CASES): the whole program on a
# command file of y = a*exp(-b*x)+c over x,y with the three default plots (PLOT, RPLOT, NPLOT).
# Its peak resident size per case beyond 64 MB (goal: 48 bytes), and the plots' time against
# the fit's from the phases the program reports with CURVAX_TIMES (wall-clock, the best of three
# runs; goal: 10%). The processor-time share and the phases are shown for context.
if [ -x "$build/bin/curvax" ]; then
    big=${KELDAR_BENCH_CURVAX_CASES:-10000000}
    mkdir -p "$work/big"
    "$bench/curvax_bench" gen "$big" "$work/big/data.csv"
    { printf 'VARIABLES x,y\r\nPARAMETERS a=1,b=0.1,c=0\r\nFUNCTION y = a*exp(-b*x)+c\r\nPLOT\r\nRPLOT\r\nNPLOT\r\nDATA\r\n'
      cat "$work/big/data.csv"; } >"$work/big/PLOTS.VRX"
    rm -f "$work/big/data.csv"
    best_share="" best_cpu="" peak_kb=0 phases=""
    for k in 1 2 3; do
        out=$(cd "$work/big" && CURVAX_TIMES=1 /usr/bin/python3 -c '
import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
sys.stdout.write(r.stderr)
print("peak_kb", resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$build/bin/curvax" PLOTS.VRX)
        kb=$(awk '$1 == "peak_kb" { print $2 }' <<<"$out")
        [ "${kb:-0}" -gt "$peak_kb" ] && peak_kb=$kb
        times=$(grep '^curvax times' <<<"$out" | sed 's/^[^:]*: //')
        share=$(awk '{ for (i = 1; i + 2 <= NF; i += 3) { w[$i] = $(i + 1); c[$i] = $(i + 2) }
                       if (w["fit"] > 0) printf "%.1f %.1f", 100 * w["plots"] / w["fit"], 100 * c["plots"] / c["fit"] }' <<<"$times")
        read -r s_wall s_cpu <<<"$share"
        if [ -n "$s_wall" ] && { [ -z "$best_share" ] || awk -v a="$s_wall" -v b="$best_share" 'BEGIN { exit !(a < b) }'; }; then
            best_share=$s_wall best_cpu=$s_cpu phases=$times
        fi
    done
    per_case=$(awk -v kb="$peak_kb" -v n="$big" 'BEGIN { printf "%.1f", (kb * 1024 - 64 * 1048576) / n }')
    row "curvax peak memory, $big cases, 2 variables (MB)" "$((peak_kb / 1024))" "-" "info"
    row "curvax bytes a case beyond 64 MB, $big cases" "$per_case" "<= 48" \
        "$(awk -v r="$per_case" 'BEGIN { print (r + 0 <= 48) ? "PASS" : "FAIL" }')"
    row "curvax: 3 plots / the fit, wall time, $big cases (%)" "${best_share:--}" "<= 10" \
        "$(awk -v r="${best_share:-1e9}" 'BEGIN { print (r + 0 <= 10) ? "PASS" : "FAIL" }')"
    row "curvax: 3 plots / the fit, processor time (%)" "${best_cpu:--}" "-" "info"
    echo "# curvax phases at $big cases (name wall cpu, seconds): $phases" >&2
fi

# One command line of 50 MB against one of 5 MB (a TITLE of one word, echoed and wrapped into the
# listing): reading in linear time gives a ratio near 10, quadratic reading one near 100.
if [ -x "$build/bin/curvax" ]; then
    mkdir -p "$work/line"
    long_line() { # bytes
        { printf 'TITLE '; head -c "$1" /dev/zero | tr '\0' x
          printf '\r\nVARIABLES x,y\r\nPARAMETERS a=1\r\nFUNCTION y = a*x\r\nDATA\r\n1,2\r\n2,4.1\r\n3,5.9\r\n'; } >"$work/line/LINE.VRX"
        local t0 t1
        t0=$(date +%s.%N)
        (cd "$work/line" && "$build/bin/curvax" LINE.VRX </dev/null >/dev/null 2>&1)
        t1=$(date +%s.%N)
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
    }
    t_short=$(long_line 5000000)
    t_long=$(long_line 50000000)
    row "curvax program, a 50 MB command line (s)" "$t_long" "-" "info"
    r=$(ratio "$t_long" "$t_short")
    row "50 MB line / 5 MB line, time" "$r" "<= 20" "$(awk -v r="$r" 'BEGIN { print (r + 0 <= 20) ? "PASS" : "FAIL" }')"
fi

# --- the 54 NIST fits ---
if [ -d "$nist" ]; then
    t_nist=$("$bench/curvax_bench" nist "$nist" 2>"$work/nist.log")
    row "curvax: 54 NIST StRD fits (s)" "$t_nist" "-" "info"
    if [ -x "$bench/curvax_gsl_peer" ]; then
        t_gsl=$("$bench/curvax_gsl_peer" nist "$nist" 2>/dev/null)
        row "GSL multifit_nlinear: 54 NIST StRD fits (s)" "$t_gsl" "-" "info"
        r=$(ratio "$t_gsl" "$t_nist")
        row "GSL / curvax, 54 NIST fits" "$r" ">= 1" "$(verdict "$r" 1)"
    else
        row "GSL / curvax, 54 NIST fits" "-" ">= 1" "SKIPPED (GSL not installed)"
    fi
else
    row "54 NIST fits" "-" "-" "SKIPPED (no data at $nist)"
fi
