// What arraySum is measured against, each one out-of-line function in a translation unit of its
// own, called the same way arraySum is, so that no side gains from being inlined into the loop.

#pragma once

int accumulateInts(const int* arr, int N);
int reduceInts(const int* arr, int N);
int handSse2(const int* arr, int N);
int handAvx2(const int* arr, int N);
int handAvx512(const int* arr, int N);
double accumulateDoubles(const double* arr, int N);
