#!/usr/bin/env bash
# The output stream's disk copy against a plain fwrite; rows: figure, measured, goal, verdict.
set -euo pipefail
build=$1
"$build/bench/output_bench"
