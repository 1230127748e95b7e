# The fuzz targets that drive a library's exports, built from the library's sources with
# the fake link (fake_link.cpp) in place of the system's serial ports, sockets and clock.
# The same functions make the libFuzzer programs (fuzz/) and, without libFuzzer, their
# corpus replays for CTest (tests/fuzz/).
set(READER_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
# <target>:<library folder>; the harness is fuzz/<target>_fuzz.cpp, its seeds fuzz/corpus/<target>.
set(READER_LIBRARY_FUZZ_TARGETS krelvo_answers:communicator velmara_answers:driver
    zunela_replies:terminal velmara_script:driver krelvo_frames:communicator velmara_frames:driver)
# <target>:<source of common/src>: targets over one file of the shared code, built from it alone.
set(READER_COMMON_FUZZ_TARGETS firmware_image:firmware_image.cpp)

# reader_fuzz_program(<name> LIBRARY communicator|driver|terminal SOURCES <harness and main>)
function(reader_fuzz_program name)
  cmake_parse_arguments(F "" "LIBRARY" "SOURCES" ${ARGN})
  set(_root ${PROJECT_SOURCE_DIR})
  file(GLOB _lib CONFIGURE_DEPENDS ${_root}/${F_LIBRARY}/src/*.cpp)
  set(_sources ${_lib})
  if(NOT F_LIBRARY STREQUAL "terminal")
    file(GLOB _common CONFIGURE_DEPENDS ${_root}/common/src/*.cpp)
    list(APPEND _sources ${_common})
  endif()
  # The system backend without the three services the fake link stands in for (the sockets'
  # shared half stands on the system's sockets too).
  file(GLOB _platform CONFIGURE_DEPENDS ${_root}/platform/posix/*.cpp ${_root}/platform/shared/*.cpp)
  list(FILTER _platform EXCLUDE REGEX "/((serial|net|time)_posix|sockets)\\.cpp$")
  list(APPEND _sources ${_platform} ${READER_FUZZ_DIR}/fake_link.cpp)
  add_executable(${name} ${F_SOURCES} ${_sources})
  target_include_directories(${name} PRIVATE ${READER_FUZZ_DIR} ${_root}/${F_LIBRARY}/include
    ${_root}/${F_LIBRARY}/src ${_root}/common/include ${_root}/platform/include
    ${_root}/platform/shared)
  # The definitions the library's own sources are built with.
  set(_objects_communicator krelvo_objects)
  set(_objects_driver velmara_objects)
  set(_objects_terminal zunela_objects)
  target_compile_definitions(${name} PRIVATE
    $<TARGET_PROPERTY:${_objects_${F_LIBRARY}},COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:platform,COMPILE_DEFINITIONS>)
  target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
  reader_warnings(${name})
endfunction()

# reader_fuzz_programs(<suffix> [EXTRA <sources>] [FLAGS <compile and link flags>] [NAMES <var>])
# Makes <target><suffix> for every target of both lists from fuzz/<target>_fuzz.cpp and the
# EXTRA sources (a main of its own, for a program without libFuzzer), built with FLAGS; NAMES
# receives the targets' names.
function(reader_fuzz_programs suffix)
  cmake_parse_arguments(F "" "NAMES" "EXTRA;FLAGS" ${ARGN})
  set(_names)
  set(_programs)
  foreach(_target ${READER_LIBRARY_FUZZ_TARGETS})
    string(REPLACE ":" ";" _pair ${_target})
    list(GET _pair 0 _name)
    list(GET _pair 1 _library)
    reader_fuzz_program(${_name}${suffix} LIBRARY ${_library}
      SOURCES ${READER_FUZZ_DIR}/${_name}_fuzz.cpp ${F_EXTRA})
    list(APPEND _names ${_name})
  endforeach()
  # A target over one file of the shared code is built from that file alone.
  foreach(_target ${READER_COMMON_FUZZ_TARGETS})
    string(REPLACE ":" ";" _pair ${_target})
    list(GET _pair 0 _name)
    list(GET _pair 1 _source)
    add_executable(${_name}${suffix} ${READER_FUZZ_DIR}/${_name}_fuzz.cpp ${F_EXTRA}
      ${PROJECT_SOURCE_DIR}/common/src/${_source})
    target_include_directories(${_name}${suffix} PRIVATE ${READER_FUZZ_DIR} ${PROJECT_SOURCE_DIR}/common/include)
    reader_warnings(${_name}${suffix})
    list(APPEND _names ${_name})
  endforeach()
  if(F_FLAGS)
    foreach(_name ${_names})
      target_compile_options(${_name}${suffix} PRIVATE ${F_FLAGS})
      target_link_options(${_name}${suffix} PRIVATE ${F_FLAGS})
    endforeach()
  endif()
  if(F_NAMES)
    set(${F_NAMES} ${_names} PARENT_SCOPE)
  endif()
endfunction()
