# Finds Kokkos 5.2 or later with the OpenMP backend and provides Kokkos::kokkoscore.
#
# A complete Kokkos CMake package is used as it is.  Debian's package lists static
# libraries (kokkosalgorithms, kokkossimd) that it does not ship, which makes a plain
# find_package fail fatally; a probe configure detects that, and the core library is then
# imported from the headers and the shared library beside that package.

find_package(OpenMP REQUIRED COMPONENTS CXX)

find_path(DIZEVEZAZE_KOKKOS_CONFIG_DIR KokkosConfig.cmake
  HINTS ${Kokkos_DIR} ${Kokkos_ROOT} ENV Kokkos_DIR ENV Kokkos_ROOT
  PATH_SUFFIXES lib/cmake/Kokkos lib64/cmake/Kokkos lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/Kokkos
                cmake/Kokkos)
if(NOT DIZEVEZAZE_KOKKOS_CONFIG_DIR)
  message(FATAL_ERROR "Kokkos was not found: install it (Debian: libkokkos-dev) or set Kokkos_DIR "
                      "to the folder holding KokkosConfig.cmake")
endif()

set(_probe_src "${CMAKE_BINARY_DIR}/kokkos-probe")
file(WRITE "${_probe_src}/CMakeLists.txt"
  "cmake_minimum_required(VERSION 3.24)\nproject(kokkos_probe LANGUAGES CXX)\n"
  "find_package(Kokkos CONFIG REQUIRED PATHS \"${DIZEVEZAZE_KOKKOS_CONFIG_DIR}\" NO_DEFAULT_PATH)\n")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${_probe_src}" -B "${_probe_src}/build"
          -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
  RESULT_VARIABLE _probe_rc OUTPUT_QUIET ERROR_QUIET)

if(_probe_rc EQUAL 0)
  find_package(Kokkos CONFIG REQUIRED PATHS "${DIZEVEZAZE_KOKKOS_CONFIG_DIR}" NO_DEFAULT_PATH)
  get_target_property(_kokkos_includes Kokkos::kokkoscore INTERFACE_INCLUDE_DIRECTORIES)
  set(DIZEVEZAZE_KOKKOS_HOW "package")
else()
  message(STATUS "Kokkos CMake package at ${DIZEVEZAZE_KOKKOS_CONFIG_DIR} is incomplete; "
                 "importing the core library directly")
  get_filename_component(_kokkos_prefix "${DIZEVEZAZE_KOKKOS_CONFIG_DIR}/../../.." ABSOLUTE)
  find_path(DIZEVEZAZE_KOKKOS_INCLUDE_DIR KokkosCore_config.h
    HINTS "${_kokkos_prefix}/include" "${_kokkos_prefix}/../include"
    PATH_SUFFIXES kokkos REQUIRED)
  find_library(DIZEVEZAZE_KOKKOS_CORE_LIBRARY kokkoscore
    HINTS "${DIZEVEZAZE_KOKKOS_CONFIG_DIR}/../.." REQUIRED)
  add_library(Kokkos::kokkoscore UNKNOWN IMPORTED)
  set_target_properties(Kokkos::kokkoscore PROPERTIES
    IMPORTED_LOCATION "${DIZEVEZAZE_KOKKOS_CORE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${DIZEVEZAZE_KOKKOS_INCLUDE_DIR}"
    INTERFACE_COMPILE_FEATURES cxx_std_20
    INTERFACE_LINK_LIBRARIES "OpenMP::OpenMP_CXX;${CMAKE_DL_LIBS}")
  set(_kokkos_includes "${DIZEVEZAZE_KOKKOS_INCLUDE_DIR}")
  set(DIZEVEZAZE_KOKKOS_HOW "library")
endif()

# Version and backends, read from the configuration header the module is compiled against.
find_file(DIZEVEZAZE_KOKKOS_CONFIG_HEADER KokkosCore_config.h HINTS ${_kokkos_includes} NO_DEFAULT_PATH)
if(NOT DIZEVEZAZE_KOKKOS_CONFIG_HEADER)
  message(FATAL_ERROR "KokkosCore_config.h not found in ${_kokkos_includes}")
endif()
file(STRINGS "${DIZEVEZAZE_KOKKOS_CONFIG_HEADER}" _kokkos_defines REGEX "^#define KOKKOS_")
foreach(_part MAJOR MINOR PATCH)
  string(REGEX MATCH "#define KOKKOS_VERSION_${_part} ([0-9]+)" _m "${_kokkos_defines}")
  set(DIZEVEZAZE_KOKKOS_VERSION_${_part} "${CMAKE_MATCH_1}")
endforeach()
set(DIZEVEZAZE_KOKKOS_VERSION
    "${DIZEVEZAZE_KOKKOS_VERSION_MAJOR}.${DIZEVEZAZE_KOKKOS_VERSION_MINOR}.${DIZEVEZAZE_KOKKOS_VERSION_PATCH}")
if(DIZEVEZAZE_KOKKOS_VERSION VERSION_LESS 5.2)
  message(FATAL_ERROR "Kokkos ${DIZEVEZAZE_KOKKOS_VERSION} found at ${DIZEVEZAZE_KOKKOS_CONFIG_DIR}; "
                      "dizevezaze needs Kokkos 5.2 or later")
endif()
if(NOT _kokkos_defines MATCHES "#define KOKKOS_ENABLE_OPENMP")
  message(FATAL_ERROR "Kokkos ${DIZEVEZAZE_KOKKOS_VERSION} at ${DIZEVEZAZE_KOKKOS_CONFIG_DIR} lacks the "
                      "OpenMP backend, which dizevezaze needs")
endif()
message(STATUS "Kokkos ${DIZEVEZAZE_KOKKOS_VERSION} (OpenMP) from ${DIZEVEZAZE_KOKKOS_CONFIG_DIR}")
