# A deliverable: a shared library with hidden visibility whose exports are listed once,
# in a version script for the .so (and a .def for the DLL).
function(reader_shared_library target output_name version_script)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output_name})
  if(NOT WIN32)
    target_link_options(${target} PRIVATE
      "-Wl,--version-script=${version_script}" "-Wl,--no-undefined" "-Wl,-Bsymbolic")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
  else()
    # Krelvo.dll and its Krelvo.def beside the version script: the .def alone decides the
    # export table (names, ordinals, decorations); nothing is exported automatically.
    reader_dll_name(${output_name} dll_name)
    get_filename_component(_dir ${version_script} DIRECTORY)
    set(_def ${_dir}/${dll_name}.def)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${dll_name} PREFIX "" IMPORT_PREFIX "")
    target_link_options(${target} PRIVATE "${_def}" "-Wl,--exclude-all-symbols")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_def})
    set_property(TARGET ${target} PROPERTY READER_DEF_FILE ${_def})
    reader_version_resource(${target} ${dll_name} DLL)
  endif()
endfunction()

# krelvo -> Krelvo
function(reader_dll_name output_name var)
  string(SUBSTRING ${output_name} 0 1 _first)
  string(SUBSTRING ${output_name} 1 -1 _rest)
  string(TOUPPER ${_first} _first)
  set(${var} ${_first}${_rest} PARENT_SCOPE)
endfunction()

# The version resource of a Windows module, from PROJECT_VERSION; the libraries read the
# product version back from it. type is DLL or APP.
function(reader_version_resource target name type)
  if(NOT WIN32)
    return()
  endif()
  set(READER_RC_NAME ${name})
  if(type STREQUAL "DLL")
    set(READER_RC_TYPE "0x2L")
    set(READER_RC_FILE "${name}.dll")
  else()
    set(READER_RC_TYPE "0x1L")
    set(READER_RC_FILE "${name}.exe")
  endif()
  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
endfunction()

# A library whose sources are still to come builds from one empty file.
function(reader_nonempty_sources var)
  if(NOT ${var})
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/empty.cpp)
    file(WRITE ${_empty} "// nothing here yet\n")
    set(${var} ${_empty} PARENT_SCOPE)
  endif()
endfunction()
