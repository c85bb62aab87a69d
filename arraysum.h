// The two summation routines of arraysum, for any program to call on its own arrays.
//
// Both read arr[0..N) during the call and nothing at or past index N; for N of zero or less
// they read nothing, so arr may then be null. They keep no state and allocate nothing: any
// number of threads may call them at once, as long as none writes the array during a call.

#ifndef ARRAYSUM_H
#define ARRAYSUM_H

// The total of arr[0..N), wrapping modulo 2^32 into int's range; 0 for N of zero or less.
int arraySum(int* arr, int N);

// The running sum (((+0.0 + arr[0]) + arr[1]) + ...) + arr[N-1], one IEEE 754 addition at a
// time in index order, bit for bit: a NaN element makes it NaN, and a lone -0.0 gives +0.0.
// +0.0 for N of zero or less.
double arraySum(double* arr, int N);

// The width in bits of the vectors that arraySum(int*, int) adds N elements with on this CPU: 0
// where it adds them one at a time, else 128, 256 (AVX2) or 512 (AVX-512). It is the choice
// that arraySum itself makes, from the length and from the vector units the C library reports
// active (GLIBC_TUNABLES can hide them). A diagnostic: the total is the same whatever the width.
int arraySumVectorBits(int N);

#endif
