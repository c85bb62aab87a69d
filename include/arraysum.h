// The summation routines of arraysum, for any program to call on its own arrays.
//
// Every routine only reads the elements it is given, never writes through arr, and reads
// nothing outside them: for N of zero or less (or an empty span) nothing at all, so arr may then
// be null. They allocate nothing, and keep nothing between calls but a memo of the CPU on x86-64
// (see arraySumVectorBits): any number of threads may call them at once, as long as none writes
// the elements during a call.
//
// The routines are declared with default visibility, so that a shared library that links them
// exports them whatever -fvisibility it is built with, the same whether arraysum was added to its
// build or installed; link that library with -Wl,--exclude-libs,libarraysum.a to keep them out
// of its exports.

#ifndef ARRAYSUM_H
#define ARRAYSUM_H

// The release. The build reads it from here. The manual pages, the changelog and the documents
// repeat it, and CI checks that every copy agrees.
#define ARRAYSUM_VERSION_MAJOR 1
#define ARRAYSUM_VERSION_MINOR 4
#define ARRAYSUM_VERSION_PATCH 0

#if __has_include(<span>)
#include <span>
#endif

#pragma GCC visibility push(default)

// The total of arr[0..N), wrapping modulo 2^32 into int's range; 0 for N of zero or less.
int arraySum(const int* arr, int N);
int arraySum(int* arr, int N);

// The running sum (((+0.0 + arr[0]) + arr[1]) + ...) + arr[N-1], one IEEE 754 binary64 addition
// at a time in index order, bit for bit: a NaN element makes it NaN, and a lone -0.0 gives +0.0.
// +0.0 for N of zero or less. The additions round to nearest and keep subnormals whatever the
// caller's floating-point environment, which the call leaves as it found it, flags raised apart.
double arraySum(const double* arr, int N);
double arraySum(double* arr, int N);

#if defined(__cpp_lib_span)
// The same totals over every element of a span, however many: the integer total wraps over all
// of them, and the floating-point total is the one running sum over all of them. C++20.
int arraySum(std::span<const int> values);
double arraySum(std::span<const double> values);
#endif

// The width in bits of the vectors that the integer total adds N elements with on this CPU:
//  - 0 below 24 elements, which are added one at a time below 8 and as trees from 8; below 16
//    where the build's target guarantees AVX2 (as x86-64-v3 and -march=native on such a CPU do);
//  - 128 from there to 128 elements, and 256 from 64 where the target guarantees AVX2;
//  - from 128 elements, 512 (AVX-512), 256 (AVX2) or 128, by the units that the build's target
//    guarantees or the C library reports active (GLIBC_TUNABLES can hide them);
//  - 256 below 256 elements where AVX2 is active beside AVX-512 and the build's target does not
//    guarantee AVX-512 (x86-64-v4 and -march=native on such a CPU do): chained calls finish
//    sooner;
//  - 256 from 2^22 elements on AMD's Zen 4 (family 0x19 with AVX-512 and AVX2), which streams
//    faster with AVX2, in every build.
// On x86-64 the CPU is asked about by the first call that needs it: an integer total long enough
// for its units to matter, a double total, or this call. The answer is kept as a memo that no
// total depends on: one byte, and the function that adds long arrays. Nothing runs as the
// program loads: the routines read glibc's table of CPU features, or without it (glibc before
// 2.33) run CPUID and XGETBV themselves. Threads whose first calls race may each ask, and each
// finds the same answer; meanwhile their double totals may take the slower path that sets the
// floating-point environment, which is right in any. It is the choice that arraySum itself
// makes. A diagnostic: the total is the same whatever the width.
int arraySumVectorBits(int N);

#pragma GCC visibility pop

#endif
