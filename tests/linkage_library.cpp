// A shared library that links the routines' static library, as a project of its own would. Its
// calls reach the routines in whatever way the library was loaded. It also holds tables of the
// routines' addresses, which the loader fills in as it relocates the library: a routine's
// address must be known then, before any of the library's code has run.

#include <arraysum.h>

#include "linkage.h"

// Exported and writable, so that the compiler cannot fold the calls through them into direct
// calls: the loader has to write every slot.
extern "C" {
[[gnu::visibility("default")]] int (*arraysumIntTotals[])(const int*, int) = {arraySum};
[[gnu::visibility("default")]] int (*arraysumMutableIntTotals[])(int*, int) = {arraySum};
[[gnu::visibility("default")]] double (*arraysumDoubleTotals[])(const double*, int) = {arraySum};
[[gnu::visibility("default")]] double (*arraysumMutableDoubleTotals[])(double*, int) = {arraySum};
}

extern "C" [[gnu::visibility("default")]] int linkageFaults()
{
    return faults([](const int* arr, int N) { return arraySum(arr, N); },
                  [](const double* arr, int N) { return arraySum(arr, N); }) +
           faults(arraysumIntTotals[0], arraysumDoubleTotals[0]) +
           faults([](int* arr, int N) { return arraysumMutableIntTotals[0](arr, N); },
                  [](double* arr, int N) { return arraysumMutableDoubleTotals[0](arr, N); });
}
