# The fuzz targets that drive a library's exports, built from the library's sources with
# the fake link (fake_link.cpp) in place of the system's serial ports, sockets and clock.
# The same function makes the libFuzzer programs (fuzz/) and, without libFuzzer, their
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
