# Warnings on our own code; third-party headers come in as system includes. They are errors
# only with READER_WERROR (CI turns it on): a user's Release or clang build must not stop on
# a compiler's false alarm.
option(READER_WERROR "Treat compiler warnings as errors" OFF)

function(reader_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${READER_WERROR}>:-Werror>
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wno-unused-parameter)
endfunction()
