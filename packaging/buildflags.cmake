# The flags that Debian builds its packages with, added to whatever the builder gave in CXXFLAGS
# and LDFLAGS: from dpkg-buildflags where it is installed, with every hardening feature on, as
# Debian's own tools get them, so that they follow the distribution. Included by the top-level
# CMakeLists.txt when ARRAYSUM_DEBIAN_FLAGS is on, as the package preset has it.

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    # Run from the source directory, whose path its -ffile-prefix-map then leaves out.
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${DPKG_BUILDFLAGS} --get ${kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE debian${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
else()
  # What Debian 12's dpkg-buildflags gives.
  set(debianCPPFLAGS "-Wdate-time -D_FORTIFY_SOURCE=2")
  set(debianCXXFLAGS "-g -O2 -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -fstack-protector-strong -Wformat -Werror=format-security")
  set(debianLDFLAGS "-Wl,-z,relro -Wl,-z,now")
endif()

# Later releases of dpkg add these two to the same set where the compiler has them
# (-fcf-protection on x86 only); until then they are added here, once.
include(CheckCXXCompilerFlag)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "ARRAYSUM_HAS${flag}" supported)
  check_cxx_compiler_flag(${flag} ${supported})
  if(${supported} AND NOT " ${debianCXXFLAGS} " MATCHES " ${flag}[ =]")
    string(APPEND debianCXXFLAGS " ${flag}")
  endif()
endforeach()

# CMake reads no CPPFLAGS, so they go with the compiler's flags, as Debian's tools pass them.
string(APPEND CMAKE_CXX_FLAGS " ${debianCPPFLAGS} ${debianCXXFLAGS}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${debianLDFLAGS}")
message(STATUS "Debian's flags: ${debianCPPFLAGS} ${debianCXXFLAGS} ${debianLDFLAGS}")
