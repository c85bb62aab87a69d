// Eigen's sum of a vector mapped onto the array. Eigen vectorises int but not unsigned, and a sum
// of int would be undefined on overflow, so this file is compiled with -fwrapv, which defines it
// as wrapping: the total is then arraySum's. Without Eigen, there is no such peer.

#include "peers.h"

#if __has_include(<Eigen/Core>)

#include <Eigen/Core>

namespace {

int eigenInts(int* arr, int N)
{
    return Eigen::Map<const Eigen::ArrayXi>(arr, N).sum();
}

double eigenDoubles(double* arr, int N)
{
    return Eigen::Map<const Eigen::ArrayXd>(arr, N).sum();
}

}  // namespace

std::vector<Peer> eigenPeers()
{
    return {{"eigen", eigenInts, eigenDoubles}};
}

#else

std::vector<Peer> eigenPeers()
{
    return {};
}

#endif
