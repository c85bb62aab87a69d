#!/bin/bash
# Times whole runs of arraysum beside the floor, a static C program that makes the same three
# writes and nothing else, all in one hyperfine run so that they are measured side by side;
# hyperfine prints how many times slower each is than the fastest.
# Usage: bench/report-run.sh [BUILD-DIRECTORY...]     (default: build/test; the first must
#        have the floor, that is, the benchmark built)

set -euo pipefail
if ! command -v hyperfine >/dev/null; then
    echo "report-run.sh: needs hyperfine (Debian package hyperfine)" >&2
    exit 1
fi
builds=("${@:-build/test}")
floor=${builds[0]}/bench/report_floor
hyperfine --shell=none --warmup 200 --runs 3000 "$floor" "${builds[@]/%//arraysum}"
