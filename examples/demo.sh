#!/usr/bin/env bash
# The newcomer's demo: a real regression on the bundled decay data. keldar starts on the settings
# form with the model and its parameters typed in for you; you press F10 twice and watch the run.
# Usage: examples/demo.sh BIN_FOLDER   (./run demo does this after building)
set -euo pipefail
bin=${1:?usage: demo.sh BIN_FOLDER}
bin=$(cd "$bin" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
for prog in keldar curvax tabulon; do
    [ -x "$bin/$prog" ] || { echo "demo: $bin/$prog is missing; run ./run build first" >&2; exit 1; }
done

# Work in a folder of its own: keldar leaves its listing (KELDAR.LST) and the link file there.
work=${KELDAR_DEMO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/keldar-demo.XXXXXX")}
mkdir -p "$work"
cp "$here/decay.csv" "$work/"
cd "$work"

cat <<TEXT
KELDAR demo: counts of a decaying tracer, measured every 2 minutes for an hour
($work/decay.csv, columns MINUTES and COUNTS, made into DECAY.TBN).

The model COUNTS = A*EXP(-K*MINUTES)+C and the starting values A=1000, K=0.1, C=50
are typed into the settings form for you. Then:

  F10      leave page 1 of the form (model); F10 again on page 2 (plots) to run
  any key  go on when the listing stops at MORE, or when a plot waits
  Esc      leave the form and end without running

TEXT
if [ -t 0 ] && [ -t 1 ]; then
    read -r -p "Press Enter to start... " _
fi

# The CSV becomes the host's own data file first: keldar then opens it at once, and the keys typed
# ahead for the form are not taken by the progress display of a text import.
"$bin/tabulon" import decay.csv DECAY.TBN >/dev/null
status=0
"$bin/tabulon" run DECAY.TBN --x MINUTES --y COUNTS --keys "$here/decay.keys" || status=$?

cat <<TEXT

The listing of the run is in $work/KELDAR.LST.
Try your own data next: see "Your first regression" in the README, or in short

  $bin/tabulon run YOUR.csv --x XNAME --y YNAME

TEXT
exit $status
