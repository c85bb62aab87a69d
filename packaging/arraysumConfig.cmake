# The CMake package of arraysum's routines: find_package(arraysum) gives the target
# arraysum::routines, with the header arraysum.h.
include("${CMAKE_CURRENT_LIST_DIR}/arraysumTargets.cmake")
