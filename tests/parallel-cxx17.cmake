# Compiles arraysum_parallel.h as C++17, which must fail with one error that says that the header
# needs C++20, and none from its own code.
# Usage: cmake -DCOMPILER=... -DINCLUDE=... [-DTARGET=...] -P parallel-cxx17.cmake
if(TARGET)
  set(target --target=${TARGET})
endif()
execute_process(COMMAND ${COMPILER} ${target} -std=c++17 -fsyntax-only -x c++ -I${INCLUDE}
                        ${INCLUDE}/arraysum_parallel.h
                RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_VARIABLE output)
string(REGEX MATCHALL "error:" errorCount "${errors}")
list(LENGTH errorCount errorCount)
if(status EQUAL 0)
  message(FATAL_ERROR "arraysum_parallel.h compiled as C++17")
elseif(NOT errors MATCHES "arraysum_parallel.h needs C\\+\\+20" OR NOT errorCount EQUAL 1)
  message(FATAL_ERROR "arraysum_parallel.h as C++17 gave other errors than that it needs "
                      "C++20:\n${errors}")
endif()
