# scripts/check-exports called without its two arguments answers with its usage and fails, as a shell
# error would not tell what to give it.
#
# cmake -DSCRIPT=<scripts/check-exports> -P CheckExportsUsageTest.cmake

set(failures 0)
foreach(arguments "" "libkvrusb.so")
    separate_arguments(args UNIX_COMMAND "${arguments}")
    execute_process(COMMAND "${SCRIPT}" ${args} RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(all "${out}${err}")
    if(NOT r EQUAL 2)
        message(SEND_ERROR "check-exports ${arguments}: exit status ${r}, not 2")
        math(EXPR failures "${failures} + 1")
    endif()
    string(FIND "${all}" "usage: check-exports <library> <prefix> [name...]" at)
    if(at EQUAL -1)
        message(SEND_ERROR "check-exports ${arguments}: no usage in: ${all}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} failures")
endif()
