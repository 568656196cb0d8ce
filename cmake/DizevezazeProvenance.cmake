# Provenance of the build: source commit, dirty flag and where Kokkos came from.
#
# The commit and dirty flag come from git on every build (a custom target refreshes the
# generated header); without git both must be given as DIZEVEZAZE_SOURCE_COMMIT and
# DIZEVEZAZE_CPP_DIRTY.

set(DIZEVEZAZE_SOURCE_COMMIT "" CACHE STRING "Source commit id, when git cannot tell")
set(DIZEVEZAZE_CPP_DIRTY "" CACHE STRING "1 when the C++ sources differ from the commit, when git cannot tell")

set(_dzz_git_ok FALSE)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --verify HEAD
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(_rc EQUAL 0)
    set(_dzz_git_ok TRUE)
  endif()
endif()
if(NOT _dzz_git_ok AND (DIZEVEZAZE_SOURCE_COMMIT STREQUAL "" OR DIZEVEZAZE_CPP_DIRTY STREQUAL ""))
  message(FATAL_ERROR "git cannot tell the source commit of ${PROJECT_SOURCE_DIR}: pass "
                      "-DDIZEVEZAZE_SOURCE_COMMIT=<40 hex digits> and -DDIZEVEZAZE_CPP_DIRTY=0|1")
endif()

# Where Kokkos came from: the Debian package that owns its header, else its folder.
set(DIZEVEZAZE_KOKKOS_PROVENANCE "installed ${DIZEVEZAZE_KOKKOS_VERSION} from ${DIZEVEZAZE_KOKKOS_CONFIG_DIR}")
find_program(_dzz_dpkg_query dpkg-query)
if(_dzz_dpkg_query)
  execute_process(COMMAND "${_dzz_dpkg_query}" -S "${DIZEVEZAZE_KOKKOS_CONFIG_HEADER}"
    OUTPUT_VARIABLE _owner RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_rc EQUAL 0)
    string(REGEX REPLACE ":.*" "" _pkg "${_owner}")
    execute_process(COMMAND "${_dzz_dpkg_query}" -W -f=\${Version} "${_pkg}"
      OUTPUT_VARIABLE _pkgver RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_rc EQUAL 0)
      set(DIZEVEZAZE_KOKKOS_PROVENANCE
          "installed ${DIZEVEZAZE_KOKKOS_VERSION} from the Debian package ${_pkg} ${_pkgver}")
    endif()
  endif()
endif()

function(dizevezaze_build_info target)
  set(_out "${CMAKE_BINARY_DIR}/generated/dizevezaze_build_info.hpp")
  add_custom_target(dizevezaze_build_info ALL
    COMMAND "${CMAKE_COMMAND}"
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${_out}
            -DGIT=${GIT_EXECUTABLE} -DGIT_OK=${_dzz_git_ok}
            -DFIXED_COMMIT=${DIZEVEZAZE_SOURCE_COMMIT} -DFIXED_DIRTY=${DIZEVEZAZE_CPP_DIRTY}
            "-DKOKKOS_PROVENANCE=${DIZEVEZAZE_KOKKOS_PROVENANCE}"
            -P "${PROJECT_SOURCE_DIR}/cmake/write_build_info.cmake"
    BYPRODUCTS "${_out}"
    COMMENT "Refreshing build provenance")
  add_dependencies(${target} dizevezaze_build_info)
  target_include_directories(${target} PRIVATE "${CMAKE_BINARY_DIR}/generated")
endfunction()
