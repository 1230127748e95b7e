# A deliverable: a shared library with hidden visibility whose exports are listed once,
# in a version script for the .so (and a .def for the DLL). version (major.minor.patch, or
# four numbers) is the library's one version: it names the .so (libkrelvo.so.4.34.0, SONAME
# libkrelvo.so.4), fills the DLL's version resource and is what platform::ModuleVersion
# reads back in the library.
function(reader_shared_library target output_name version_script version)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output_name} READER_VERSION ${version})
  if(NOT WIN32)
    string(REGEX MATCH "^[0-9]+" _major ${version})
    set_target_properties(${target} PROPERTIES VERSION ${version} SOVERSION ${_major})
    target_link_options(${target} PRIVATE
      "-Wl,--version-script=${version_script}" "-Wl,--no-undefined" "-Wl,-Bsymbolic")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
    set(_module_name ${output_name})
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
    set(_module_name ${dll_name})
  endif()
  reader_module_version(${target} ${_module_name} DLL ${version})
endfunction()

# krelvo -> Krelvo
function(reader_dll_name output_name var)
  string(SUBSTRING ${output_name} 0 1 _first)
  string(SUBSTRING ${output_name} 1 -1 _rest)
  string(TOUPPER ${_first} _first)
  set(${var} ${_first}${_rest} PARENT_SCOPE)
endfunction()

# A module's version as platform::ModuleVersion reads it back: on Windows the version
# resource of the DLL or program (type DLL or APP), elsewhere a hidden symbol of the module
# itself. version has two to four numbers; the missing ones are 0.
function(reader_module_version target name type version)
  string(REPLACE "." ";" _numbers ${version})
  list(LENGTH _numbers _count)
  if(_count LESS 2 OR _count GREATER 4)
    message(FATAL_ERROR "version of ${target} must have two to four numbers: ${version}")
  endif()
  while(_count LESS 4)
    list(APPEND _numbers 0)
    math(EXPR _count "${_count} + 1")
  endwhile()
  list(GET _numbers 0 READER_VERSION_MAJOR)
  list(GET _numbers 1 READER_VERSION_MINOR)
  list(JOIN _numbers "," READER_VERSION_COMMAS)
  list(JOIN _numbers "." READER_VERSION_TEXT)
  set(READER_RC_NAME ${name})
  if(NOT WIN32)
    set(_src ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.cpp)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/module_version.cpp.in ${_src} @ONLY)
    target_sources(${target} PRIVATE ${_src})
    return()
  endif()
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
