// The routines called in every way a program links them: the CPU is asked about on first use,
// which must work wherever the call comes from. Exit status 0 when every total is right. Built
// three ways:
//  - ARRAYSUM_LINKAGE_LOADED names a shared library that links the routines, which it loads
//    with dlopen(), bound lazily or at once as its argument "lazy" or "now" says;
//  - ARRAYSUM_LINKAGE_LINKED: it is linked with that library, bound as its link says;
//  - neither: it links the routines itself and calls them through pointers taken here.

#include "linkage.h"

#if !defined(ARRAYSUM_LINKAGE_LOADED) && !defined(ARRAYSUM_LINKAGE_LINKED)
#include <arraysum.h>
#endif

#include <dlfcn.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv)
{
#if defined(ARRAYSUM_LINKAGE_LOADED)
    const bool lazy = argc > 1 && std::string_view(argv[1]) == "lazy";
    void* const library = dlopen(ARRAYSUM_LINKAGE_LOADED, lazy ? RTLD_LAZY : RTLD_NOW);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    auto* const check = reinterpret_cast<int (*)()>(dlsym(library, "linkageFaults"));
    return check == nullptr ? 2 : check();
#elif defined(ARRAYSUM_LINKAGE_LINKED)
    static_cast<void>(argc);
    static_cast<void>(argv);
    return linkageFaults();
#else
    static_cast<void>(argc);
    static_cast<void>(argv);
    int (*const intTotal)(const int*, int) = arraySum;
    double (*const doubleTotal)(const double*, int) = arraySum;
    return faults(intTotal, doubleTotal);
#endif
}
