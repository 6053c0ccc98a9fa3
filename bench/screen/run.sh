#!/usr/bin/env bash
# Screen benchmarks: RealText against snprintf("%*.*f") in the same run, and the renderer's bytes
# per frame. Prints table rows: figure, measured, goal, verdict.
set -euo pipefail
build=$1
bin="$build/bench/bench_screen"
[ -x "$bin" ] || { echo "bench_screen not built (configure with -DKELDAR_BENCHMARKS=ON)" >&2; exit 1; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_format=json --benchmark_min_time=0.2 >"$json" 2>/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
def row(figure, measured, goal, ok):
    verdict = "info" if ok is None else ("PASS" if ok else "FAIL")
    print(f"{figure:<58} {measured:>12} {goal:>12}  {verdict}")
for d in (2, 4):
    r = runs[f"BM_RealText/{d}"]["cpu_time"] / runs[f"BM_Snprintf/{d}"]["cpu_time"]
    row(f"RealText / snprintf time, 11 columns, {d} decimals", f"{r:.2f}", "<= 1.00", r <= 1.0)
full = runs["BM_RenderFullRedraw"]
row("full redraw: bytes per frame, all 2000 cells changed", f"{full['bytes_per_frame']:.0f}", "-", None)
row("full redraw: render time per frame (us)", f"{full['cpu_time'] / 1000:.1f}", "<= 30000", full["cpu_time"] / 1000 <= 30000)
one = runs["BM_RenderOneCell"]["bytes_per_frame"]
row("one changed cell: bytes per frame", f"{one:.0f}", "<= 32", one <= 32)
same = runs["BM_RenderUnchanged"]["bytes_per_frame"]
row("unchanged screen: bytes per frame", f"{same:.0f}", "0", same == 0)
PY
