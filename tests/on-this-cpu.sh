#!/bin/bash
# Runs a program built for 32-bit x86 on this x86-64 CPU itself, where the kernel runs 32-bit
# programs, and otherwise under the emulator; it says which. Its exit status is the program's.
# Usage: on-this-cpu.sh EMULATOR... -- PROGRAM [ARGUMENT...]

set -u
emulator=()
while (($#)) && [[ $1 != -- ]]; do
    emulator+=("$1")
    shift
done
shift
# A kernel without 32-bit support cannot execute the program: bash gives status 126.
"$1" --gtest_list_tests >/dev/null 2>&1
if (($? == 126)); then
    echo "EMULATED: this kernel runs no 32-bit programs; the tests run under ${emulator[0]}"
    exec "${emulator[@]}" "$@"
fi
echo "NATIVE: the tests run on this CPU, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)"
exec "$@"
