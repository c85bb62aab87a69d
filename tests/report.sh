#!/bin/bash
# Runs the built program and checks its report, its exit status and its write-error message.
# Usage: report.sh EXPECTED-REPORT [EMULATOR...] PATH-TO-ARRAYSUM

set -u
report=$1
shift
program=("$@")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: >"$tmp/nothing"
failures=0

# expect NAME STATUS WANTED-STATUS WANTED-STDOUT-FILE [WANTED-STDERR-LINE]
expect() {
    local problems=()
    if (($# > 4)); then printf '%s\n' "$5"; fi >"$tmp/wanted-err"
    [[ $2 == "$3" ]] || problems+=("exit status $2, wanted $3")
    cmp -s "$tmp/out" "$4" || problems+=("standard output differs: $(od -c "$tmp/out" | head -5)")
    cmp -s "$tmp/err" "$tmp/wanted-err" || problems+=("standard error: $(od -c "$tmp/err" | head -5)")
    if ((${#problems[@]})); then
        printf 'FAIL: %s\n' "$1"
        printf '    %s\n' "${problems[@]}"
        failures=$((failures + 1))
    else
        printf 'PASS: %s\n' "$1"
    fi
}

"${program[@]}" >"$tmp/out" 2>"$tmp/err"
expect "report, 85 bytes" $? 0 "$report"

"${program[@]}" extra -x --help -- '' >"$tmp/out" 2>"$tmp/err"
expect "arguments are ignored" $? 0 "$report"

"${program[@]}" <&- >"$tmp/out" 2>"$tmp/err"
expect "standard input closed" $? 0 "$report"

"${program[@]}" </dev/null >"$tmp/out" 2>"$tmp/err"
expect "standard input at end of file" $? 0 "$report"

: >"$tmp/out"
"${program[@]}" >/dev/full 2>"$tmp/err"
expect "full device" $? 1 "$tmp/nothing" "arraysum: write error: No space left on device"

"${program[@]}" >&- 2>"$tmp/err"
expect "standard output closed" $? 1 "$tmp/nothing" "arraysum: write error: Bad file descriptor"

exit $((failures > 0))
