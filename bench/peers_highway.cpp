// Highway's sum, with its dynamic dispatch as the library documents it: compiled once for each
// target that Highway builds for (foreach_target.h includes this file again for each), and
// called through HWY_DYNAMIC_DISPATCH, which picks the best that this CPU runs. Four vectors at
// a time, then one element at a time. Without Highway, there is no such peer.

#include "peers.h"

#if __has_include(<hwy/highway.h>)

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "peers_highway.cpp"
#include <hwy/foreach_target.h>  // must come before highway.h

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace highwayPeer::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <typename T>
T sum(const T* values, std::size_t count)
{
    const hn::ScalableTag<T> d;
    const std::size_t lanes = hn::Lanes(d);
    auto a0 = hn::Zero(d);
    auto a1 = hn::Zero(d);
    auto a2 = hn::Zero(d);
    auto a3 = hn::Zero(d);
    std::size_t i = 0;
    for (; i + 4 * lanes <= count; i += 4 * lanes) {
        a0 = hn::Add(a0, hn::LoadU(d, values + i));
        a1 = hn::Add(a1, hn::LoadU(d, values + i + lanes));
        a2 = hn::Add(a2, hn::LoadU(d, values + i + 2 * lanes));
        a3 = hn::Add(a3, hn::LoadU(d, values + i + 3 * lanes));
    }
    T total = hn::GetLane(hn::SumOfLanes(d, hn::Add(hn::Add(a0, a1), hn::Add(a2, a3))));
    for (; i < count; ++i) {
        total += values[i];
    }
    return total;
}

std::uint32_t sumInts(const std::uint32_t* values, std::size_t count)
{
    return sum(values, count);
}

double sumDoubles(const double* values, std::size_t count)
{
#if HWY_HAVE_FLOAT64
    return sum(values, count);
#else
    // This target has no vectors of double (32-bit Arm's Advanced SIMD): one at a time.
    double total = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        total += values[i];
    }
    return total;
#endif
}

}  // namespace highwayPeer::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE

namespace highwayPeer {

HWY_EXPORT(sumInts);
HWY_EXPORT(sumDoubles);

int highwayInts(int* arr, int N)
{
    return static_cast<int>(HWY_DYNAMIC_DISPATCH(sumInts)(
        reinterpret_cast<const std::uint32_t*>(arr), static_cast<std::size_t>(N)));
}

double highwayDoubles(double* arr, int N)
{
    return HWY_DYNAMIC_DISPATCH(sumDoubles)(arr, static_cast<std::size_t>(N));
}

}  // namespace highwayPeer

std::vector<Peer> highwayPeers()
{
    return {{"highway", highwayPeer::highwayInts, highwayPeer::highwayDoubles}};
}

#endif

#else

std::vector<Peer> highwayPeers()
{
    return {};
}

#endif
