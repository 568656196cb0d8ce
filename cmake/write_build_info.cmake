# Script mode: writes the provenance header, touching it only when its content changes.
if(NOT FIXED_COMMIT STREQUAL "")
  set(commit "${FIXED_COMMIT}")
else()
  execute_process(COMMAND "${GIT}" rev-parse HEAD WORKING_DIRECTORY "${SOURCE_DIR}"
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git rev-parse HEAD failed in ${SOURCE_DIR}")
  endif()
endif()
if(NOT FIXED_DIRTY STREQUAL "")
  set(dirty "${FIXED_DIRTY}")
else()
  # Dirty when a tracked file of the compiled sources or the build differs from the commit.
  execute_process(COMMAND "${GIT}" status --porcelain --untracked-files=no -- src cmake CMakeLists.txt
    WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE changes RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git status failed in ${SOURCE_DIR}")
  endif()
  if(changes STREQUAL "")
    set(dirty 0)
  else()
    set(dirty 1)
  endif()
endif()
set(content "#pragma once
#define DIZEVEZAZE_SOURCE_COMMIT \"${commit}\"
#define DIZEVEZAZE_CPP_DIRTY \"${dirty}\"
#define DIZEVEZAZE_KOKKOS_PROVENANCE \"${KOKKOS_PROVENANCE}\"
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
