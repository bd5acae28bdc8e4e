# A loader folder as the table writer takes it (app_gui/loaders/LoaderFolder.cpp): which folders it
# refuses and why, listed as `korvane_loadertable --list` lists them, and the table it writes of one.
#
# cmake -DWRITER=<korvane_loadertable> -DWORK=<scratch folder> -P LoaderFolderTest.cmake

set(failures 0)
macro(fail text)
    message(SEND_ERROR "${text}")
    math(EXPR failures "${failures} + 1")
endmacro()

# A blank in the path: the names pass through every command whole.
set(root "${WORK}/loader folders")
file(REMOVE_RECURSE "${root}")
file(MAKE_DIRECTORY "${root}")

# make(<folder> <entry>...): entries "name:size" (a file of that many bytes, sparse when large), "name/"
# (a folder), "name>target" (a symbolic link) or "name|" (a FIFO).
function(make dir)
    file(MAKE_DIRECTORY "${dir}")
    foreach(entry IN LISTS ARGN)
        if(entry MATCHES "^(.*)/$")
            file(MAKE_DIRECTORY "${dir}/${CMAKE_MATCH_1}")
        elseif(entry MATCHES "^(.*)>(.*)$")
            file(CREATE_LINK "${CMAKE_MATCH_2}" "${dir}/${CMAKE_MATCH_1}" SYMBOLIC)
        elseif(entry MATCHES "^(.*)[|]$")
            execute_process(COMMAND mkfifo "${dir}/${CMAKE_MATCH_1}" RESULT_VARIABLE r)
            if(NOT r EQUAL 0)
                message(FATAL_ERROR "cannot make a FIFO in ${dir}")
            endif()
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

# check(<case> <folder> <expect: ok|fail> <texts the output holds>...): "<semi>" in a text stands for ';',
# a text after "!" is one the output does not hold.
function(check name dir expect)
    # From the folder of the folders: a name given from there is found as from any other.
    execute_process(COMMAND "${WRITER}" --list "${dir}" WORKING_DIRECTORY "${root}"
        RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(all "${out}${err}")
    # The texts are looked for with the line breaks taken out.
    string(REGEX REPLACE "\n *" " " flat "${all}")
    if(expect STREQUAL "ok" AND NOT r EQUAL 0)
        fail("${name}: refused:\n${all}")
    elseif(expect STREQUAL "fail" AND r EQUAL 0)
        fail("${name}: taken:\n${all}")
    endif()
    foreach(text IN LISTS ARGN)
        string(ASCII 59 semicolon)
        string(REPLACE "<semi>" "${semicolon}" text "${text}")
        if(text MATCHES "^!(.*)$")
            string(FIND "${flat}" "${CMAKE_MATCH_1}" at)
            if(at GREATER_EQUAL 0)
                fail("${name}: \"${CMAKE_MATCH_1}\" in:\n${all}")
            endif()
            continue()
        endif()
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
check(empty-folder "${root}/empty" fail "${root}/empty holds no loader file")
make("${root}/hidden-only" ".161.bin:10")
check(hidden-only "${root}/hidden-only" fail "holds no loader file")
check(missing "${root}/missing" fail "${root}/missing does not exist")
check(not-a-folder "${root}/good/161.bin" fail "${root}/good/161.bin is not a folder")
# A listing takes a folder from the current one, and names it so; the build's setting plays no part.
check(relative "good" ok "ids: 7 161 65535")
check(relative-dot "./names" fail "./names holds files that are not loader files" "0161.bin: not named")
check(relative-missing "loaders" fail "loaders does not exist" "!KORVANE_LOADER_DIR")
# A name that would show as none is told as what it is: empty, or in quotes where it begins or ends
# with a blank.
check(empty-name "" fail "the folder's name is empty" "!does not exist")
check(blank-name " " fail "\" \" does not exist")
make("${root}/blank-entry" "161.bin:10" " 168.bin:10")
check(blank-entry "${root}/blank-entry" fail "\" 168.bin\": not named")

# Entries that are no file to read are named among the others, each with what it is.
make("${root}/odd" "161.bin>${root}/gone.bin" "168.bin|" "183.bin>/dev/null" "187.bin>${root}/good"
    "197.bin:10" "readme.txt:5")
file(WRITE "${root}/odd/a;b.bin" "x")
check(odd "${root}/odd" fail "holds files that are not loader files"
    "161.bin: cannot be read (No such file or directory)" "168.bin: not a regular file"
    "183.bin: not a regular file" "187.bin: a folder, not a loader file" "a<semi>b.bin: not named <id>.bin"
    "readme.txt: not named")
# Any name of a folder serves (made by mkdir: CMake's own would take a '\' for a separator).
foreach(name "back\\slash" "dollar\${x}" "semi<semi>colon" "quote\"d" "dollar$(y)")
    string(ASCII 59 semicolon)
    string(REPLACE "<semi>" "${semicolon}" name "${name}")
    execute_process(COMMAND mkdir -p "${root}/${name}")
    execute_process(COMMAND cp "${root}/good/7.bin" "${root}/${name}/161.bin")
    check("${name}" "${root}/${name}" ok "ids: 161")
endforeach()

# The table written of a folder: exactly its files under their ids, rewritten only when that changes;
# a folder refused leaves the table written before whole, with nothing beside it.
set(w "${root}/writer")
make("${w}/loaders" "161.bin:100")
set(table "${w}/table.cpp")
# write(<case> <expect: ok|fail|same> <text the table or the error holds>)
function(write name expect text)
    if(EXISTS "${table}")
        execute_process(COMMAND touch -d "2001-01-01 00:00:00" "${table}")
    endif()
    file(GLOB before LIST_DIRECTORIES true "${w}/*")
    set(then "")
    if(EXISTS "${table}")
        file(READ "${table}" then)
    endif()
    execute_process(COMMAND "${WRITER}" "${w}/loaders" "${table}" RESULT_VARIABLE r ERROR_VARIABLE err)
    file(GLOB after LIST_DIRECTORIES true "${w}/*")
    file(READ "${table}" now)
    file(TIMESTAMP "${table}" time "%Y")
    if(expect STREQUAL "fail")
        if(r EQUAL 0 OR NOT now STREQUAL then OR NOT after STREQUAL before)
            fail("${name}: the table before is not kept whole (exit ${r})")
        endif()
        string(FIND "${err}" "${text}" at)
    else()
        if(NOT r EQUAL 0)
            fail("${name}: not written: ${err}")
        elseif(expect STREQUAL "same" AND NOT time STREQUAL "2001")
            fail("${name}: written again")
        elseif(expect STREQUAL "ok" AND time STREQUAL "2001")
            fail("${name}: not written again")
        endif()
        string(FIND "${now}" "${text}" at)
    endif()
    if(at LESS 0)
        fail("${name}: no \"${text}\" in: ${err}${now}")
    endif()
    set(failures ${failures} PARENT_SCOPE)
endfunction()
write(written ok "{161, {kLoader161, 100}}")
write(unchanged same "{161, {kLoader161, 100}}")
file(WRITE "${w}/loaders/161.bin" "changed")
write(changed ok "{161, {kLoader161, 7}}")
make("${w}/loaders" "224.bin:3")
write(added ok "{224, {kLoader224, 3}}")
make("${w}/loaders" "247.bin|")
write(refused fail "247.bin: not a regular file")
file(REMOVE "${w}/loaders/247.bin" "${w}/loaders/161.bin")
write(removed ok "{224, {kLoader224, 3}}")
file(READ "${table}" now)
string(FIND "${now}" "kLoader161" at)
if(at GREATER_EQUAL 0)
    fail("removed: 161 is still in the table")
endif()
# The build's folder is an absolute path: a table does not depend on the folder the build runs in.
execute_process(COMMAND "${WRITER}" loaders "${table}" WORKING_DIRECTORY "${w}" RESULT_VARIABLE r ERROR_VARIABLE err)
string(FIND "${err}" "KORVANE_LOADER_DIR: loaders is not an absolute path" at)
if(r EQUAL 0 OR at LESS 0)
    fail("relative: a table made of a relative folder (exit ${r}): ${err}")
endif()
# An empty name, of the folder or of the table, is told as empty; the table before is kept whole.
function(refused dir out says)
    file(READ "${table}" then)
    execute_process(COMMAND "${WRITER}" "${dir}" "${out}" WORKING_DIRECTORY "${w}" RESULT_VARIABLE r
        ERROR_VARIABLE err)
    file(READ "${table}" now)
    string(FIND "${err}" "${says}" at)
    if(r EQUAL 0 OR at LESS 0 OR NOT now STREQUAL then)
        fail("empty name: \"${says}\" (exit ${r}): ${err}")
    endif()
    set(failures ${failures} PARENT_SCOPE)
endfunction()
refused("" "${table}" "KORVANE_LOADER_DIR: the folder's name is empty")
refused("${w}/loaders" "" "korvane_loadertable: the output file's name is empty")

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} case(s) failed")
endif()
