#!/usr/bin/env bash
# The command file for 1 million cases of 3 variables from a system file, against a plain copy
# of the file it writes (both from a warm cache, best of three), and the writer's peak memory at
# two sizes, which must not grow with the number of cases.
set -euo pipefail
build=$1
bin=$build/bench/driver_command_file_bench
row() { printf '%-58s %12s %12s  %s\n' "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

best_write() { # prints "seconds peak_kib" of the fastest of three
    local best="" line
    for _ in 1 2 3; do
        # From no file, as the copy below: a rewrite of the last run's file would add the freeing
        # of its pages in the kernel to the time, and cp's time has no such share.
        rm -f "$work/KELDAR.VRX"
        line=$("$bin" write "$work")
        if [ -z "$best" ] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN{exit !(a<b)}'; then best=$line; fi
    done
    echo "$best"
}
best_cp() {
    local best="" t0 t1 s
    for _ in 1 2 3; do
        rm -f "$work/COPY.VRX"
        t0=$(date +%s%N); cp "$work/KELDAR.VRX" "$work/COPY.VRX"; t1=$(date +%s%N)
        s=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.6f", (b-a)/1e9}')
        if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$s; fi
    done
    echo "$best"
}

"$bin" make "$work" 100000
small=$(best_write)
"$bin" make "$work" 1000000
large=$(best_write)
cp_s=$(best_cp)
write_s=${large%% *}
ratio=$(awk -v a="$write_s" -v b="$cp_s" 'BEGIN{printf "%.2f", a/b}')
verdict=$(awk -v r="$ratio" 'BEGIN{print (r<=3) ? "ok" : "SLOW"}')
row "command file 1M cases x 3 vars (${write_s}s): time / cp (${cp_s}s)" "${ratio}x" "<= 3x" "$verdict"
for pair in "100k:$small" "1M:$large"; do
    n=${pair%%:*}; kib=${pair#*:}; kib=${kib#* }
    mb=$(awk -v k="$kib" 'BEGIN{printf "%.1f", k/1024}')
    verdict=$(awk -v m="$mb" 'BEGIN{print (m<16) ? "ok" : "TOO BIG"}')
    row "command file $n cases: peak memory (MB)" "$mb" "< 16" "$verdict"
done
