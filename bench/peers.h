// What arraySum is measured against, each one out-of-line function in a translation unit of its
// own with arraySum's signature, so that all are called alike and none is inlined into the
// benchmark's loop.

#pragma once

int accumulateInts(int* arr, int N);
int reduceInts(int* arr, int N);
#if defined(__x86_64__)
int handSse2(int* arr, int N);
int handAvx2(int* arr, int N);
int handAvx512(int* arr, int N);
#endif
double accumulateDoubles(double* arr, int N);
