# Every header under src/ compiles on its own: one generated translation unit per header
# includes it (twice, so a missing include guard shows too) and nothing else.  The target is
# part of the normal build, and the glob picks up new headers at the next build.

function(dizevezaze_header_check)
  file(GLOB_RECURSE _headers CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/src/*.hpp")
  set(_units "")
  foreach(_header IN LISTS _headers)
    string(MAKE_C_IDENTIFIER "${_header}" _id)
    set(_unit "${CMAKE_BINARY_DIR}/header_check/${_id}.cpp")
    # Written only when the content changes, so an unchanged header is not recompiled.
    file(CONFIGURE OUTPUT "${_unit}" CONTENT "#include \"${_header}\"\n#include \"${_header}\"\n" @ONLY)
    list(APPEND _units "${_unit}")
  endforeach()
  add_library(dzz_header_check OBJECT ${_units})
  target_link_libraries(dzz_header_check PRIVATE dzz_settings pybind11::module)
  # As the module is compiled: pybind11's types are hidden, so the binding side's are too.
  set_target_properties(dzz_header_check PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
