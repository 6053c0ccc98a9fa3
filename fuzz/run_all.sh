#!/usr/bin/env bash
# Runs every libFuzzer target of BUILD/fuzz for SECONDS each on a copy of its seed corpus,
# FUZZ_JOBS targets at a time (default 2). A finding is kept in fuzz-findings/NAME/ of the build
# folder with the log's tail; add the input to the target's corpus once the fault is fixed.
# Usage: run_all.sh BUILD [SECONDS] [NAME...]
set -uo pipefail
build=$(cd "$1" && pwd); seconds=${2:-60}; shift 2 2>/dev/null || shift $#
jobs=${FUZZ_JOBS:-2}
findings=$build/fuzz-findings
mkdir -p "$findings"

run_one() { # name
    local name=$1 bin=$build/fuzz/$1 seeds work
    seeds=$(head -n1 "$build/fuzz/$name.corpus" 2>/dev/null || true)
    work=$(mktemp -d)
    # Scratch files of the target in a folder of its own: nothing that tidies /tmp can pull
    # them away in the middle of a run (which shows up as a false finding).
    local scratch
    mkdir -p "$build/fuzz-tmp"
    scratch=$(mktemp -d "$build/fuzz-tmp/$name.XXXXXX")
    [ -n "$seeds" ] && [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
    mkdir -p "$findings/$name"
    if TMPDIR=$scratch "$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/$name/" \
        -rss_limit_mb=1024 "$work" >"$findings/$name.log" 2>&1; then
        local runs
        runs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$findings/$name.log" | grep -o '[0-9]*$')
        printf '%-28s ok      %ss, %s runs, seeds %s\n' "$name" "$seconds" "${runs:-?}" \
            "$(find "$seeds" -type f 2>/dev/null | wc -l)"
        rmdir "$findings/$name" 2>/dev/null
    else
        printf '%-28s FINDING (see %s)\n' "$name" "$findings/$name"
        tail -n 40 "$findings/$name.log"
        rm -rf "$work" "$scratch"
        return 1
    fi
    rm -rf "$work" "$scratch"
}

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for manifest in "$build"/fuzz/*.corpus; do
        [ -x "${manifest%.corpus}" ] && names+=("$(basename "${manifest%.corpus}")")
    done
fi
[ ${#names[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }
echo "fuzzing ${#names[@]} targets for ${seconds}s each, $jobs at a time"
status=0 running=0
for name in "${names[@]}"; do
    run_one "$name" &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
done
while [ $running -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
exit $status
