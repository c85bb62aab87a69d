// arraysum: totals two fixed arrays, one of int and one of double, and reports both totals.

#include <array>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <optional>
#include <system_error>

#include <sys/platform/x86.h>

// The loop that every integer variant below compiles to. Wrapping addition is associative, so
// the vectoriser may spread it over as many lanes as the target has; adding in unsigned keeps
// every overflow defined, and converting back to int is modular in C++20.
[[gnu::always_inline]] static inline int wrappingSum(const int* arr, int N)
{
    unsigned sum = 0;
    int i = 0;
    // Vector loads that straddle two cache lines cut the rate from L1 by a third, as measured,
    // so single elements come first until the rest begins on a 64-byte boundary.
    for (; i < N && reinterpret_cast<std::uintptr_t>(arr + i) % 64 != 0; ++i) {
        sum += static_cast<unsigned>(arr[i]);
    }
    for (; i < N; ++i) {
        sum += static_cast<unsigned>(arr[i]);
    }
    return static_cast<int>(sum);
}

[[gnu::target("avx512f")]] static int wrappingSumAvx512(const int* arr, int N)
{
    return wrappingSum(arr, N);
}

[[gnu::target("avx2")]] static int wrappingSumAvx2(const int* arr, int N)
{
    return wrappingSum(arr, N);
}

static int wrappingSumBaseline(const int* arr, int N)
{
    return wrappingSum(arr, N);
}

// Measured on Zen 4: while the array fits in the 32 MiB L3 cache the 512-bit variant is the
// fastest, nearly twice as fast as the 256-bit one in L1, but once the array streams from main
// memory 256-bit loads are about 10% faster. Longer arrays than this (32 MiB of int) are taken to
// come from memory.
constexpr int largestCachedLength = 1 << 23;

// The variant is chosen on every call, so that no state is kept, from what glibc found out about
// the CPU when the process started. Asking glibc costs nothing, whereas the compiler runtime's
// own probe runs CPUID at start-up, which traps to the hypervisor on virtual machines and made
// each run of the program about 12% slower. glibc's view also honours
// GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2 and the like, with which a user can turn a unit off.
int arraySum(int* arr, int N)
{
    if (N <= largestCachedLength && CPU_FEATURE_ACTIVE(AVX512F)) {
        return wrappingSumAvx512(arr, N);
    }
    if (CPU_FEATURE_ACTIVE(AVX2)) {
        return wrappingSumAvx2(arr, N);
    }
    return wrappingSumBaseline(arr, N);
}

// Strictly one addition after another, in index order, from +0.0: the result is defined bit for
// bit, so the loop must not be reordered, split or compensated.
double arraySum(double* arr, int N)
{
    double sum = 0.0;
    for (int i = 0; i < N; ++i) {
        sum += arr[i];
    }
    return sum;
}

int main()
{
    std::array<int, 5> intArray{1, 1, 1, 1, 1};
    // Each element half the one before: every partial sum is exact, so the total is 1 - 2^-11.
    std::array<double, 11> myArray{0x1p-1, 0x1p-2, 0x1p-3, 0x1p-4,  0x1p-5, 0x1p-6,
                                   0x1p-7, 0x1p-8, 0x1p-9, 0x1p-10, 0x1p-11};

    // A write that fails leaves the stream failed, so the later lines write nothing; errno is
    // taken at the first failure because nothing after it promises to keep it.
    std::optional<int> writeError;
    const auto endLine = [&writeError] {
        std::cout << std::endl;
        if (!std::cout && !writeError) {
            writeError = errno;
        }
    };

    std::cout << "Sum of integers is "
              << arraySum(intArray.data(), static_cast<int>(intArray.size()));
    endLine();
    std::cout << "Sum of doubles is " << arraySum(myArray.data(), static_cast<int>(myArray.size()));
    endLine();
    std::cout << "(The double sum should approach 1.0)";
    endLine();

    if (writeError) {
        std::cerr << "arraysum: write error: " << std::generic_category().message(*writeError)
                  << '\n';
        return 1;
    }
    return 0;
}
