# Warnings are errors on our own code; third-party headers come in as system includes.
function(reader_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local> -Wno-unused-parameter)
endfunction()
