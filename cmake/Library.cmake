# A deliverable: a shared library with hidden visibility whose exports are listed once,
# in a version script for the .so (and a .def for the DLL).
function(reader_shared_library target output_name version_script)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output_name})
  if(NOT WIN32)
    target_link_options(${target} PRIVATE
      "-Wl,--version-script=${version_script}" "-Wl,--no-undefined" "-Wl,-Bsymbolic")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
  endif()
endfunction()

# A library whose sources are still to come builds from one empty file.
function(reader_nonempty_sources var)
  if(NOT ${var})
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
    file(WRITE ${_empty} "// nothing here yet\n")
    set(${var} ${_empty} PARENT_SCOPE)
  endif()
endfunction()
