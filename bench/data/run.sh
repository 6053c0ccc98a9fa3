#!/usr/bin/env bash
# Data access benchmark: run.sh BUILD [SIZE_MB [VARIABLES...]]. The size defaults to
# KELDAR_BENCH_DATA_MB or 1024 MB (about 10 s a width), the case widths to 2, 10 and 40
# variables (every block costs the same progress display, so narrow cases weigh it most). The
# measured times go to stderr, the table rows to stdout, each named with its width.
set -euo pipefail
build=$1
mb=${2:-${KELDAR_BENCH_DATA_MB:-1024}}
shift $(( $# > 1 ? 2 : $# ))
widths=("$@")
[ ${#widths[@]} -gt 0 ] || widths=(2 10 40)
for vars in "${widths[@]}"; do
    "$build/bench/bench_data_read" --mb "$mb" --vars "$vars" | while IFS= read -r line; do
        if [[ $line == "#"* ]]; then echo "$line" >&2; else echo "${line/#data: /data, $vars vars: }"; fi
    done
done
