# The station's loader folder as the build takes it (app_gui/loaders/LoaderTable.cmake): which folders a
# configure refuses and why, and what the table writer refuses when a file changed after the configure.
#
# cmake -DMODULE=<LoaderTable.cmake> -DWRITER=<korvane_loadertable> -DWORK=<scratch folder> -P LoaderFolderTest.cmake

set(failures 0)
macro(fail text)
    message(SEND_ERROR "${text}")
    math(EXPR failures "${failures} + 1")
endmacro()

# A blank in the path: the names pass through every command whole.
set(root "${WORK}/loader folders")
file(REMOVE_RECURSE "${root}")
file(MAKE_DIRECTORY "${root}")

# make(<folder> <entry>...): entries "name:size" (a file of that many bytes, sparse when large) or
# "name/" (a folder).
function(make dir)
    file(MAKE_DIRECTORY "${dir}")
    foreach(entry IN LISTS ARGN)
        if(entry MATCHES "^(.*)/$")
            file(MAKE_DIRECTORY "${dir}/${CMAKE_MATCH_1}")
        elseif(entry MATCHES "^(.*):([0-9]+)$")
            file(WRITE "${dir}/${CMAKE_MATCH_1}" "")
            if(CMAKE_MATCH_2 GREATER 0)
                execute_process(COMMAND truncate -s ${CMAKE_MATCH_2} "${dir}/${CMAKE_MATCH_1}"
                    RESULT_VARIABLE r)
                if(NOT r EQUAL 0)
                    message(FATAL_ERROR "cannot size ${dir}/${CMAKE_MATCH_1}")
                endif()
            endif()
        endif()
    endforeach()
endfunction()

# check(<case> <folder> <expect: ok|fail> <texts the output holds>...)
function(check name dir expect)
    execute_process(COMMAND ${CMAKE_COMMAND} "-DKORVANE_LOADER_DIR=${dir}" -P "${MODULE}"
        RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(all "${out}${err}")
    # CMake wraps long message lines: the texts are looked for with the breaks taken out.
    string(REGEX REPLACE "\n *" " " flat "${all}")
    if(expect STREQUAL "ok" AND NOT r EQUAL 0)
        fail("${name}: refused:\n${all}")
    elseif(expect STREQUAL "fail" AND r EQUAL 0)
        fail("${name}: taken:\n${all}")
    endif()
    foreach(text IN LISTS ARGN)
        string(FIND "${flat}" "${text}" at)
        if(at LESS 0)
            fail("${name}: no \"${text}\" in:\n${all}")
        endif()
    endforeach()
    set(failures ${failures} PARENT_SCOPE)
endfunction()

# Taken: every <id>.bin, in id order; a hidden file is not looked at; 16 MiB is the largest.
make("${root}/good" "161.bin:100" "7.bin:10" "65535.bin:1" ".gitkeep:0")
check(good "${root}/good" ok "ids: 7 161 65535")
make("${root}/largest" "288.bin:16777216")
check(largest "${root}/largest" ok "ids: 288")
# A folder's name is taken as it is, never as a pattern: "[v2]" names no other folder ("v" or "2").
make("${root}/loaders[v2]" "161.bin:10")
make("${root}/loaders2" "999.bin:10")
check(brackets "${root}/loaders[v2]" ok "ids: 161")
make("${root}/loaders*" "224.bin:10")
check(star "${root}/loaders*" ok "ids: 224")
make("${root}/loaders?" "247.bin:10")
check(question-mark "${root}/loaders?" ok "ids: 247")

# Refused, every offending entry named.
make("${root}/names" "161.bin:10" "readme.txt:5" "0161.bin:10" "161.BIN:10" "loader_161.bin:10" "161.bin.orig:10")
check(names "${root}/names" fail
    "holds files that are not loader files"
    "readme.txt: not named <id>.bin (its LOADER resource id in decimal, 1 to 65535, without leading zeros)"
    "0161.bin: not named" "161.BIN: not named" "loader_161.bin: not named" "161.bin.orig: not named"
    "Every file of the folder is built into korvaneapp: rename or remove these.")
make("${root}/ids" "0.bin:10" "65536.bin:10" "99999999999999999999.bin:10")
check(ids "${root}/ids" fail "0.bin: not named" "65536.bin: 65536 is not a resource id (1 to 65535)"
    "99999999999999999999.bin: 99999999999999999999 is not a resource id")
make("${root}/sub" "161.bin:10" "224.bin/")
check(folder-inside "${root}/sub" fail "224.bin: a folder, not a loader file")
make("${root}/empty-file" "161.bin:0")
check(empty-file "${root}/empty-file" fail "161.bin: empty")
make("${root}/huge" "161.bin:16777217")
check(huge "${root}/huge" fail "161.bin: larger than 16 MiB (16777217 bytes)")
make("${root}/empty")
check(empty-folder "${root}/empty" fail "KORVANE_LOADER_DIR: ${root}/empty holds no loader file")
make("${root}/hidden-only" ".161.bin:10")
check(hidden-only "${root}/hidden-only" fail "holds no loader file")
check(missing "${root}/missing" fail "KORVANE_LOADER_DIR: ${root}/missing does not exist")
check(not-a-folder "${root}/good/161.bin" fail "KORVANE_LOADER_DIR: ${root}/good/161.bin is not a folder")
check(relative "loaders" fail "KORVANE_LOADER_DIR: loaders is not an absolute path")

# The writer, for files that changed after the configure: it refuses them and leaves the table it
# wrote before whole, with no temporary beside it.
set(w "${root}/writer")
make("${w}" "161.bin:100" "empty.bin:0" "eleven.bin:11")
execute_process(COMMAND mkfifo "${w}/fifo.bin" RESULT_VARIABLE r)
if(NOT r EQUAL 0)
    message(FATAL_ERROR "cannot make a FIFO in ${w}")
endif()
set(table "${w}/table.cpp")
# write(<case> <expect> <text> <args>...)
function(write name expect text)
    file(WRITE "${table}" "before")
    execute_process(COMMAND "${WRITER}" ${ARGN} RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
    file(READ "${table}" now)
    if(expect STREQUAL "ok")
        if(NOT r EQUAL 0 OR now STREQUAL "before")
            fail("${name}: not written: ${err}")
        endif()
        string(FIND "${now}" "${text}" at)
    else()
        if(r EQUAL 0 OR NOT now STREQUAL "before" OR EXISTS "${table}.tmp")
            fail("${name}: the table before is not kept whole (exit ${r})")
        endif()
        string(FIND "${err}" "${text}" at)
    endif()
    if(at LESS 0)
        fail("${name}: no \"${text}\" in: ${err}${now}")
    endif()
    set(failures ${failures} PARENT_SCOPE)
endfunction()
write(written ok "{161, {kLoader161, 100}}" --max=100 "${table}" "161=${w}/161.bin")
write(missing fail "${w}/gone.bin cannot be read" --max=100 "${table}" "161=${w}/gone.bin")
write(fifo fail "${w}/fifo.bin is not a regular file" --max=100 "${table}" "161=${w}/fifo.bin")
write(empty fail "${w}/empty.bin is empty" --max=100 "${table}" "161=${w}/empty.bin")
write(larger fail "${w}/eleven.bin is larger than 10 bytes (11)" --max=10 "${table}" "161=${w}/eleven.bin")
write(no-id fail "not <id>=<file> with an id of 1 to 65535: x=${w}/161.bin" --max=100 "${table}" "x=${w}/161.bin")
write(id-zero fail "not <id>=<file>" --max=100 "${table}" "0=${w}/161.bin")
write(id-above fail "not <id>=<file>" --max=100 "${table}" "65536=${w}/161.bin")
write(twice fail "resource id 161 given twice" --max=100 "${table}" "161=${w}/161.bin" "161=${w}/161.bin")

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} case(s) failed")
endif()
