#!/bin/bash
# Times whole runs of arraysum beside the floor: a static C program that makes the same three
# writes and nothing else. hyperfine prints how many times slower arraysum is.
# Usage: bench/report-run.sh [BUILD-DIRECTORY]     (default: build/release)

set -euo pipefail
build=${1:-build/release}
if ! command -v hyperfine >/dev/null; then
    echo "report-run.sh: needs hyperfine (Debian package hyperfine)" >&2
    exit 1
fi
hyperfine --shell=none --warmup 200 --runs 3000 "$build/bench/report_floor" "$build/arraysum"
