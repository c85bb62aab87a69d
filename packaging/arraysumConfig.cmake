# The CMake package of arraysum's routines: find_package(arraysum) gives the target
# arraysum::routines, with the header arraysum.h. find_package(arraysum COMPONENTS parallel)
# gives arraysum::parallel as well, the parallel integer total with arraysum_parallel.h, where it
# was installed, and finds oneTBB, which it links.
include("${CMAKE_CURRENT_LIST_DIR}/arraysumTargets.cmake")
foreach(component IN LISTS arraysum_FIND_COMPONENTS)
  set(arraysum_${component}_FOUND FALSE)
  if(component STREQUAL "parallel"
     AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/arraysumParallelTargets.cmake")
    include(CMakeFindDependencyMacro)
    find_dependency(TBB)
    include("${CMAKE_CURRENT_LIST_DIR}/arraysumParallelTargets.cmake")
    set(arraysum_parallel_FOUND TRUE)
  endif()
  if(arraysum_FIND_REQUIRED_${component} AND NOT arraysum_${component}_FOUND)
    set(arraysum_FOUND FALSE)
    set(arraysum_NOT_FOUND_MESSAGE "arraysum has no component ${component} installed")
  endif()
endforeach()
