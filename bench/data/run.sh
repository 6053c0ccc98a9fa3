#!/usr/bin/env bash
# Data access benchmark: run.sh BUILD [SIZE_MB [VARIABLES]]. The size defaults to
# KELDAR_BENCH_DATA_MB or 1024 MB (about 10 s), the case width to 40 variables. The measured
# times go to stderr, the table rows to stdout.
set -euo pipefail
build=$1
mb=${2:-${KELDAR_BENCH_DATA_MB:-1024}}
vars=${3:-40}
"$build/bench/bench_data_read" --mb "$mb" --vars "$vars" | while IFS= read -r line; do
    if [[ $line == "#"* ]]; then echo "$line" >&2; else echo "$line"; fi
done
