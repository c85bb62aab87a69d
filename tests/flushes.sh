#!/bin/bash
# Checks that each line of the report reaches a pipe as soon as it is written: one write(2) per
# line, in order, and nothing else written to standard output.
# Usage: flushes.sh EXPECTED-REPORT [EMULATOR...] PATH-TO-ARRAYSUM

set -u
report=$1
shift
program=("$@")
if ! command -v strace >/dev/null; then
    echo "SKIP: strace is not installed (Debian package strace); flushing is not checked"
    exit 77
fi
if ! strace -o /dev/null true 2>/dev/null; then
    echo "SKIP: strace may not trace here (ptrace is not permitted); flushing is not checked"
    exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# LeakSanitizer, in a sanitizer build, cannot work under ptrace.
strace -o "$tmp/trace" -E ASAN_OPTIONS=detect_leaks=0 -e trace=write -s 100 "${program[@]}" |
    cat >/dev/null
status=${PIPESTATUS[0]}
if ((status != 0)); then
    echo "FAIL: exit status $status under strace"
    exit 1
fi
grep '^write(1,' "$tmp/trace" | sed -E 's/\) += /) = /' >"$tmp/writes"
while IFS= read -r line; do
    bytes=$((${#line} + 1))
    printf 'write(1, "%s\\n", %d) = %d\n' "$line" "$bytes" "$bytes"
done <"$report" >"$tmp/wanted"
if ! diff -u "$tmp/wanted" "$tmp/writes"; then
    echo "FAIL: standard output was not written one flushed line at a time"
    exit 1
fi
echo "PASS: three writes to the pipe, one per line"
