#!/usr/bin/env bash
# Launch figures: swap round trip against a plain launch, memory given back during the child.
set -euo pipefail
"$1/bench/launch_bench"
