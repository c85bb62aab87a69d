// What arraySum is measured against: the standard library, Eigen, Highway and xsimd, and on
// x86-64 loops written by hand. Each is an out-of-line function with arraySum's signature,
// compiled apart from the benchmark's loop, so that all are called alike and none is inlined
// into it. The peers are built twice, as a distribution builds them (-O2 for generic x86-64)
// and -O3 -march=native, each into a library of its own that one benchmark program links,
// beside the routines built the same way, so that the two builds share no code.

#pragma once

#include <vector>

struct Peer {
    const char* name;
    int (*sumInts)(int* arr, int N);           // null where the peer has no integer total
    double (*sumDoubles)(double* arr, int N);  // null where it has no floating-point total
};

// The peers of the library that this benchmark links, those that this CPU can run.
std::vector<Peer> peers();

// The libraries' peers, by the source file they are in.
std::vector<Peer> standardPeers();
std::vector<Peer> handPeers();
std::vector<Peer> eigenPeers();
std::vector<Peer> highwayPeers();
std::vector<Peer> xsimdPeers();
std::vector<Peer> fastMathPeers();
// The parallel total and its peers, in the generic benchmark where oneTBB is installed.
std::vector<Peer> parallelPeers();
// The threads that they run on, or 0 where there are none.
int parallelThreads();
