// The check that the linkage tests make: totals long enough to take the variants that the CPU
// profile chooses, computed through the given calls.

#ifndef ARRAYSUM_TESTS_LINKAGE_H
#define ARRAYSUM_TESTS_LINKAGE_H

#include <array>
#include <numeric>

// The check as the shared library makes it, calling the routines it links.
extern "C" int linkageFaults();

// How many of the totals are wrong: an int total of 1000 elements, past the length where the
// widest unit is used, and a double total whose halves add exactly.
template <typename IntTotal, typename DoubleTotal>
int faults(IntTotal intTotal, DoubleTotal doubleTotal)
{
    std::array<int, 1000> counts{};
    std::iota(counts.begin(), counts.end(), -500);
    std::array<double, 11> halves{};
    double half = 1.0;
    for (double& element : halves) {
        half /= 2;
        element = half;
    }
    int wrong = 0;
    wrong += intTotal(counts.data(), static_cast<int>(counts.size())) != -500 ? 1 : 0;
    wrong += doubleTotal(halves.data(), static_cast<int>(halves.size())) != 1.0 - half ? 1 : 0;
    return wrong;
}

#endif
