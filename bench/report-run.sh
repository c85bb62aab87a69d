#!/bin/bash
# Times whole runs of arraysum beside the floor, a static C program that makes the same three
# writes and nothing else, in alternation (bench/alternate.c), pinned to one core where taskset
# is installed, and prints each median run time as a multiple of the floor's.
# Usage: bench/report-run.sh [BUILD-DIRECTORY...]     (default: build/test; the first must
#        have the benchmark built, and with it the floor and the timer)

set -euo pipefail
builds=("${@:-build/test}")
pin=()
if command -v taskset >/dev/null; then
    pin=(taskset -c 2)
fi
"${pin[@]}" "${builds[0]}/bench/alternate" 1500 "${builds[0]}/bench/report_floor" \
    "${builds[@]/%//arraysum}"
