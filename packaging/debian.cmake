# The Debian packages, made by CPack from the install rules of packaging/install.cmake: the
# program's arraysum, the routines' libarraysum-dev and, where the parallel total was built, its
# libarraysum-parallel-dev, each with Debian's own files. Included by the top-level
# CMakeLists.txt.

# The copyright in Debian's machine-readable format, carrying the licence's text.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(FIND "${licence}" "Permission is hereby granted" permission)
string(SUBSTRING "${licence}" ${permission} -1 licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " LICENSE_TEXT " ${licence}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in copyright @ONLY)
arraysum_gzip(packaging/changelog)

set(debianPackages arraysum libarraysum-dev)
if(TARGET arraysum_parallel)
  list(APPEND debianPackages libarraysum-parallel-dev)
endif()
list(TRANSFORM debianPackages PREPEND ${CMAKE_INSTALL_DATAROOTDIR}/doc/ OUTPUT_VARIABLE docDirs)
arraysum_record_new_directories(${docDirs} ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides)
foreach(package IN LISTS debianPackages)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${package}-debian EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides RENAME arraysum
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        COMPONENT arraysum-debian EXCLUDE_FROM_ALL)
arraysum_fix_directory_modes()

# Whoever builds a package for distribution names themselves here; the default is a placeholder.
set(ARRAYSUM_MAINTAINER "arraysum maintainers <arraysum@example.org>"
    CACHE STRING "Maintainer named in the Debian packages")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_CONTACT "${ARRAYSUM_MAINTAINER}")
# Each package's description begins with a summary of its own, so none is added to both.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program arraysum-debian development libarraysum-dev-debian)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
include(CPackComponent)

cpack_add_component_group(arraysum)
cpack_add_component(program GROUP arraysum)
cpack_add_component(arraysum-debian GROUP arraysum)
set(CPACK_DEBIAN_ARRAYSUM_PACKAGE_NAME arraysum)
set(CPACK_DEBIAN_ARRAYSUM_PACKAGE_SECTION utils)
file(READ ${PROJECT_SOURCE_DIR}/packaging/description description)
set(CPACK_DEBIAN_ARRAYSUM_DESCRIPTION "${PROJECT_DESCRIPTION}\n${description}")

cpack_add_component_group(libarraysum-dev)
cpack_add_component(development GROUP libarraysum-dev)
cpack_add_component(libarraysum-dev-debian GROUP libarraysum-dev)
set(CPACK_DEBIAN_LIBARRAYSUM-DEV_PACKAGE_NAME libarraysum-dev)
set(CPACK_DEBIAN_LIBARRAYSUM-DEV_PACKAGE_SECTION libdevel)
# Linking the library needs the C library's development files, at the version that has the
# interface to its table of CPU features that the integer total asks.
set(CPACK_DEBIAN_LIBARRAYSUM-DEV_PACKAGE_DEPENDS "libc6-dev (>= 2.33)")
file(READ ${PROJECT_SOURCE_DIR}/packaging/description-dev description)
set(CPACK_DEBIAN_LIBARRAYSUM-DEV_DESCRIPTION
    "summation routines of arraysum for C++ (development files)\n${description}")

if(TARGET arraysum_parallel)
  list(APPEND CPACK_COMPONENTS_ALL parallel libarraysum-parallel-dev-debian)
  cpack_add_component_group(libarraysum-parallel-dev)
  cpack_add_component(parallel GROUP libarraysum-parallel-dev)
  cpack_add_component(libarraysum-parallel-dev-debian GROUP libarraysum-parallel-dev)
  set(CPACK_DEBIAN_LIBARRAYSUM-PARALLEL-DEV_PACKAGE_NAME libarraysum-parallel-dev)
  set(CPACK_DEBIAN_LIBARRAYSUM-PARALLEL-DEV_PACKAGE_SECTION libdevel)
  # Its header includes arraysum.h, and its library calls the routines and oneTBB's; the CMake
  # package and the pkg-config file that it adds to are libarraysum-dev's, of the same build.
  set(CPACK_DEBIAN_LIBARRAYSUM-PARALLEL-DEV_PACKAGE_DEPENDS
      "libarraysum-dev (= ${PROJECT_VERSION}), libtbb-dev")
  file(READ ${PROJECT_SOURCE_DIR}/packaging/description-parallel-dev description)
  set(CPACK_DEBIAN_LIBARRAYSUM-PARALLEL-DEV_DESCRIPTION
      "parallel integer total of arraysum for C++ (development files)\n${description}")
endif()

# A static binary depends on nothing at run time, but carries code of the C and C++ libraries,
# whose source packages Debian's policy asks it to name in Static-Built-Using, with the versions
# that were linked; glibc's licence, the LGPL, asks that its source stay available, for which
# the policy has Built-Using. A dynamic binary gets its dependencies from dpkg-shlibdeps instead.
find_program(DPKG_QUERY dpkg-query)
if(ARRAYSUM_STATIC AND DPKG_QUERY)
  set(builtUsing "")
  set(licenceBuiltUsing "")
  foreach(library libc.a libstdc++.a libgcc.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH "${path}" path)
    execute_process(COMMAND ${DPKG_QUERY} --search "${path}"
        OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    if(NOT failed)
      execute_process(COMMAND ${DPKG_QUERY} --show
          "--showformat=\${source:Package} (= \${source:Version})" ${owner}
          OUTPUT_VARIABLE source RESULT_VARIABLE failed)
    endif()
    if(failed)
      message(STATUS "No package owns ${path}: the package will not say what it was built with")
      set(builtUsing "")
      break()
    endif()
    list(APPEND builtUsing "${source}")
    if(library STREQUAL "libc.a")
      set(licenceBuiltUsing "${source}")
    endif()
  endforeach()
  # CPack has neither field, so they follow the Source field's value, each on a line of its own.
  if(builtUsing)
    list(REMOVE_DUPLICATES builtUsing)
    list(JOIN builtUsing ", " builtUsing)
    set(CPACK_DEBIAN_ARRAYSUM_PACKAGE_SOURCE
        "arraysum\nBuilt-Using: ${licenceBuiltUsing}\nStatic-Built-Using: ${builtUsing}")
  endif()
elseif(NOT ARRAYSUM_STATIC)
  set(CPACK_DEBIAN_ARRAYSUM_PACKAGE_SHLIBDEPS ON)
endif()

# Two builds of one version give the same bytes: every time stamp in the packages is the date of
# the version's changelog entry, unless the builder sets SOURCE_DATE_EPOCH.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog signature REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE ".*>  " "" changelogDate "${signature}")
execute_process(COMMAND date --date=${changelogDate} +%s
    OUTPUT_VARIABLE ARRAYSUM_CHANGELOG_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
if(ARRAYSUM_STATIC)
  set(ARRAYSUM_PROGRAM_STATIC 1)
else()
  set(ARRAYSUM_PROGRAM_STATIC 0)
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/CPackProject.cmake.in CPackProject.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProject.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/umask.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/umask.cmake)
include(CPack)
