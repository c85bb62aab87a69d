#!/bin/bash
# Times whole runs of arraysum beside the floor, a static C program that makes the same three
# writes and nothing else, in alternation (bench/alternate.c), pinned to one core where taskset
# is installed, and prints each median run time as a multiple of the floor's.
# Usage: bench/report-run.sh [BUILD-DIRECTORY...]     (default: build/test; the first must
#        have the benchmark built, and with it the floor and the timer)
#
# Each program is timed from a copy that cat wrote. On the Zen 4 of bench/README.md, a binary
# as the linker wrote it took more page faults to start than a copy of the same bytes (a median
# of 56 against 49). It took 1.29 times the floor, and the copy 1.13 to 1.14.

set -euo pipefail
builds=("${@:-build/test}")
pin=()
if command -v taskset >/dev/null; then
    pin=(taskset -c 2)
fi
copies=$(mktemp -d)
trap 'rm -rf "$copies"' EXIT
programs=()
for program in "${builds[0]}/bench/report_floor" "${builds[@]/%//arraysum}"; do
    copy=$copies/${#programs[@]}-$(basename "$program")
    cat "$program" >"$copy"
    chmod +x "$copy"
    programs+=("$copy")
done
"${pin[@]}" "${builds[0]}/bench/alternate" 1500 "${programs[@]}"
