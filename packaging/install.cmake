# What `cmake --install` installs: the routines for other projects (the header, the static
# library, a CMake package and a pkg-config file, and their manual page), and, from arraysum's
# own build, the program and its manual page. Included by the top-level CMakeLists.txt.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The directories that installing creates get 0755 whatever the builder's umask: CMake 3.25
# creates them with the modes of CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS less the umask. So
# the directories named here (relative to the prefix) and their parents that are missing when
# an install begins are recorded then, and given 0755 by arraysum_fix_directory_modes() at its
# end; directories that were there already keep their modes.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
function(arraysum_record_new_directories)
  install(CODE "
    foreach(directory IN ITEMS ${ARGN})
      set(path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${directory}\")
      while(NOT EXISTS \"\${path}\")
        list(APPEND arraysumNewDirectories \"\${path}\")
        cmake_path(GET path PARENT_PATH path)
      endwhile()
    endforeach()" ALL_COMPONENTS)
endfunction()
function(arraysum_fix_directory_modes)
  install(CODE [[
    foreach(directory IN LISTS arraysumNewDirectories)
      if(IS_DIRECTORY "${directory}")
        file(CHMOD "${directory}" PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
      endif()
    endforeach()]] ALL_COMPONENTS)
endfunction()

set(cmakeDir ${CMAKE_INSTALL_LIBDIR}/cmake/arraysum)
set(pkgconfigDir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
arraysum_record_new_directories(${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_INCLUDEDIR} ${cmakeDir}
    ${pkgconfigDir} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_MANDIR}/man3
    ${CMAKE_INSTALL_DOCDIR})

# Manual pages are installed compressed with gzip -9n, which stores no name or time stamp, as
# Debian wants them.
find_program(GZIP gzip REQUIRED)
function(arraysum_gzip document)
  cmake_path(GET document FILENAME name)
  add_custom_command(OUTPUT ${name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${document} ${name}
      COMMAND ${GZIP} -9nf ${name}
      DEPENDS ${PROJECT_SOURCE_DIR}/${document}
      VERBATIM)
  add_custom_target(arraysum-${name}.gz ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
endfunction()

# A stripped install drops the compilers' notes in .comment as well, as Debian's tools do, and
# whatever else objcopy is told to drop.
function(arraysum_strip_comments file component)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND [[${CMAKE_OBJCOPY}]] --enable-deterministic-archives
          --remove-section=.comment ${ARGN} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\"
          COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${component})
endfunction()

# The routines. The CMake package's arraysum::routines is the target of that name that
# add_subdirectory gives.
install(TARGETS arraysum_routines EXPORT arraysumTargets
        ARCHIVE COMPONENT development
        FILE_SET HEADERS COMPONENT development)
# CMake strips programs but not static libraries. The archive's debug information is dropped
# as Debian's tools drop it (--strip-debug): it was twenty times the size of the code.
arraysum_strip_comments(${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:arraysum_routines> development
                        --strip-debug)
install(EXPORT arraysumTargets NAMESPACE arraysum:: DESTINATION ${cmakeDir}
        COMPONENT development)
write_basic_package_version_file(arraysumConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/arraysumConfig.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/arraysumConfigVersion.cmake
        DESTINATION ${cmakeDir} COMPONENT development)
arraysum_gzip(arraySum.3)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/arraySum.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
        COMPONENT development)

# pkg-config leaves the system's own directories out of the flags it prints only where the file
# names them as they are, so the file names the prefix it is installed under, which is known
# only at install time (`cmake --install --prefix` may change it): the rest is filled in now.
set(ARRAYSUM_PC_PREFIX @CMAKE_INSTALL_PREFIX@)
configure_file(${PROJECT_SOURCE_DIR}/packaging/arraysum.pc.in arraysum.pc.in @ONLY)
install(CODE "configure_file([[${CMAKE_CURRENT_BINARY_DIR}/arraysum.pc.in]]
                             [[${CMAKE_CURRENT_BINARY_DIR}/arraysum.pc]] @ONLY)"
        COMPONENT development)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/arraysum.pc DESTINATION ${pkgconfigDir}
        COMPONENT development)

# The parallel integer total, where it was built: a component of its own, with its own export
# set, which find_package(arraysum COMPONENTS parallel) includes, and its own pkg-config file.
if(TARGET arraysum_parallel)
  install(TARGETS arraysum_parallel EXPORT arraysumParallelTargets
          ARCHIVE COMPONENT parallel
          FILE_SET HEADERS COMPONENT parallel)
  arraysum_strip_comments(${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:arraysum_parallel> parallel
                          --strip-debug)
  install(EXPORT arraysumParallelTargets NAMESPACE arraysum:: DESTINATION ${cmakeDir}
          COMPONENT parallel)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/arraysum-parallel.pc.in arraysum-parallel.pc.in
                 @ONLY)
  install(CODE "configure_file([[${CMAKE_CURRENT_BINARY_DIR}/arraysum-parallel.pc.in]]
                               [[${CMAKE_CURRENT_BINARY_DIR}/arraysum-parallel.pc]] @ONLY)"
          COMPONENT parallel)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/arraysum-parallel.pc DESTINATION ${pkgconfigDir}
          COMPONENT parallel)
endif()

# The program, from arraysum's own build only.
if(PROJECT_IS_TOP_LEVEL)
  install(TARGETS arraysum COMPONENT program)
  arraysum_strip_comments(${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:arraysum> program)
  arraysum_gzip(arraysum.1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/arraysum.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT program)
  # The Debian packages' copyright file has the licence already.
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT licence)
endif()

arraysum_fix_directory_modes()
