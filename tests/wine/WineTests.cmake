# The Windows test programs, run under Wine by tests/wine/run_wine_test.sh: each program in
# READER_WINE_SHARDS GoogleTest shards, each shard in a Wine prefix of its own (its own COM
# ports and wineserver) with its own sim_line helper for the serial lines.
set(READER_WINE_SHARDS 4 CACHE STRING "GoogleTest shards per test program under Wine")
set(READER_SIM_LINE "" CACHE FILEPATH "The Linux build's sim_line helper (serial lines under Wine)")
set(READER_WINE_ROOT ${CMAKE_BINARY_DIR}/wine)
set(READER_WINE_RUNNER ${CMAKE_CURRENT_LIST_DIR}/run_wine_test.sh)
set(READER_WINE_SKIPS ${CMAKE_CURRENT_LIST_DIR}/skip.txt)

# The template prefix that every shard's prefix is copied from; made once per build folder.
add_test(NAME wine.prefix COMMAND ${READER_WINE_RUNNER} init ${READER_WINE_ROOT})
set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 600)

function(reader_wine_test name)
  # Windows Sockets is started by the libraries' entry points; the test programs link the
  # code directly, so they start it themselves.
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/wine/winsock_start.cpp)
  math(EXPR _last "${READER_WINE_SHARDS} - 1")
  foreach(_shard RANGE 0 ${_last})
    add_test(NAME wine.${name}.${_shard}
      COMMAND ${READER_WINE_RUNNER} run ${READER_WINE_ROOT} $<TARGET_FILE:${name}>
              ${_shard} ${READER_WINE_SHARDS} ${READER_WINE_SKIPS} "${READER_SIM_LINE}")
    set_tests_properties(wine.${name}.${_shard} PROPERTIES
      FIXTURES_REQUIRED wine_prefix TIMEOUT 900)
  endforeach()
endfunction()

# Compares a DLL's export table, names and ordinals, with its .def file.
function(reader_def_export_test target)
  get_target_property(_def ${target} READER_DEF_FILE)
  add_test(NAME exports.${target}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/exports/check_def_exports.sh $<TARGET_FILE:${target}>
            ${_def} ${CMAKE_OBJDUMP})
endfunction()

# A test that runs a Windows program once under Wine, not in GoogleTest shards. Paths among
# the arguments are the Windows program's: Wine's drive Z: is the Linux root.
function(reader_wine_command test_name target)
  add_test(NAME ${test_name}
    COMMAND ${READER_WINE_RUNNER} exec ${READER_WINE_ROOT} $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${test_name} PROPERTIES FIXTURES_REQUIRED wine_prefix TIMEOUT 600)
endfunction()
