#!/bin/bash
# Runs a program under qemu's user-mode emulation of an older x86-64 CPU, which glibc sees as
# that CPU, so that a vector unit used without asking for it first dies of SIGILL.
# Usage: emulated.sh CPU PROGRAM [ARGUMENT...]   runs PROGRAM; its exit status is the test's
#        emulated.sh CPU --report EXPECTED-REPORT ARRAYSUM
#                                                checks arraysum's report byte for byte

set -u
cpu=$1
shift
if ! command -v qemu-x86_64 >/dev/null; then
    echo "SKIP: qemu-x86_64 is not installed (Debian package qemu-user); no $cpu is emulated"
    exit 77
fi
# Without its warnings about features of the model that it does not emulate (TSX and the like).
emulate() {
    qemu-x86_64 -cpu "$cpu" "$@" 2> >(grep -v "TCG doesn't support requested feature" >&2)
}
if [[ $1 != --report ]]; then
    emulate "$@"
    exit
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
emulate "$3" >"$tmp/out"
status=$?
if ((status != 0)) || ! cmp "$2" "$tmp/out"; then
    echo "FAIL: exit status $status on an emulated $cpu, standard output: $(od -c "$tmp/out" | head -5)"
    exit 1
fi
echo "PASS: the report on an emulated $cpu"
