# A station's loader folder through a build of its own (app_gui/loaders/LoaderTable.cmake): a small
# project builds a program that prints the table korvane_loader_table made of the folder. Each later
# build takes the folder as it is then (a file changed, added or removed) and compiles nothing when it is
# unchanged; a folder the writer refuses fails the build, one the build cannot name fails the configure.
#
# cmake -DMODULE=<LoaderTable.cmake> -DWRITER=<korvane_loadertable> -DSOURCE=<the project's root>
#       -DGENERATOR=<CMake generator> -DCXX=<C++ compiler> -DWORK=<scratch folder> -P LoaderBuildTest.cmake

set(failures 0)
macro(fail text)
    message(SEND_ERROR "${text}")
    math(EXPR failures "${failures} + 1")
endmacro()

file(REMOVE_RECURSE "${WORK}")
set(project "${WORK}/project")
file(WRITE "${project}/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(StationLoaders CXX)
set(CMAKE_CXX_STANDARD 20)
function(korvane_warnings target)
endfunction()
add_executable(korvane_loadertable IMPORTED)
set_target_properties(korvane_loadertable PROPERTIES IMPORTED_LOCATION "${WRITER}")
include("${MODULE}")
add_library(standins STATIC standins.cpp)
target_include_directories(standins PUBLIC "${SOURCE}" "${SOURCE}/app_gui/source")
korvane_program_loader_table(loaders standins)
if(TARGET korvane_app_gui_station_loaders)
    target_include_directories(korvane_app_gui_station_loaders PUBLIC "${SOURCE}" "${SOURCE}/app_gui/source")
endif()
add_executable(print_loaders main.cpp)
target_link_libraries(print_loaders PRIVATE ${loaders})
]=])
file(WRITE "${project}/standins.cpp" [=[
#include "window/ProgramLoaders.h"
LoaderResourceTable ProgramLoaderResources() {
    return {{1, {}}};
}
]=])
file(WRITE "${project}/main.cpp" [=[
#include "window/ProgramLoaders.h"
#include <cstdio>
int main() {
    for (const auto& [id, bytes] : ProgramLoaderResources()) {
        std::printf("%d:", id);
        for (const unsigned char b : bytes) {
            std::printf("%c", b);
        }
        std::printf(" ");
    }
    return 0;
}
]=])

# A folder's name as the build files take it: a blank, '\', "${", ';' and quotes (made and emptied by
# the shell's tools: CMake's own would take the '\' for a separator).
string(ASCII 59 semicolon)
set(folder "${WORK}/station loaders \\ \${x} ${semicolon} \"q\" 'q'")
execute_process(COMMAND mkdir -p "${folder}")
# put(<file name> <text>): a loader file in the folder.
function(put name text)
    file(WRITE "${WORK}/put" "${text}")
    execute_process(COMMAND mv "${WORK}/put" "${folder}/${name}")
endfunction()
set(build "${WORK}/build")

# configure(<build folder> <loader folder> <expect: ok|fail> <text>)
function(configure dir loaders expect text)
    execute_process(COMMAND ${CMAKE_COMMAND} -S "${project}" -B "${dir}" -G "${GENERATOR}"
        "-DCMAKE_CXX_COMPILER=${CXX}" "-DKORVANE_LOADER_DIR=${loaders}" "-DWRITER=${WRITER}"
        "-DMODULE=${MODULE}" "-DSOURCE=${SOURCE}"
        RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX REPLACE "\n *" " " flat "${out}${err}")
    string(FIND "${flat}" "${text}" at)
    if(expect STREQUAL "ok" AND NOT r EQUAL 0)
        fail("configure: ${out}${err}")
    elseif(expect STREQUAL "fail" AND (r EQUAL 0 OR at LESS 0))
        fail("configure of ${loaders}: no \"${text}\" in: ${out}${err}")
    endif()
    set(failures ${failures} PARENT_SCOPE)
endfunction()

# build(<case> <expect: ok|fail|same> <what the program prints, or the error holds>)
# same: the table is not written again, nothing is compiled or linked, and the program prints the text.
function(build name expect text)
    set(table "${build}/korvane_app_gui_station_loaders.cpp")
    if(EXISTS "${table}")
        execute_process(COMMAND touch -d "2001-01-01 00:00:00" "${table}")
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}"
        RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(expect STREQUAL "fail")
        string(FIND "${out}${err}" "${text}" at)
        if(r EQUAL 0 OR at LESS 0)
            fail("${name}: the build did not fail with \"${text}\": ${out}${err}")
        endif()
    elseif(NOT r EQUAL 0)
        fail("${name}: build failed: ${out}${err}")
    else()
        file(TIMESTAMP "${table}" year "%Y")
        if(expect STREQUAL "same" AND (NOT year STREQUAL "2001" OR out MATCHES "(Building|Linking) CXX"))
            fail("${name}: built again: ${out}")
        endif()
        execute_process(COMMAND "${build}/print_loaders" OUTPUT_VARIABLE printed)
        if(NOT printed STREQUAL "${text}")
            fail("${name}: the program holds \"${printed}\", not \"${text}\"")
        endif()
    endif()
    set(failures ${failures} PARENT_SCOPE)
endfunction()

put(161.bin one)
configure("${build}" "${folder}" ok "")
build(first ok "161:one ")
build(unchanged same "161:one ")
put(161.bin two)
build(changed ok "161:two ")
put(7.bin seven)
build(added ok "7:seven 161:two ")
execute_process(COMMAND rm "${folder}/161.bin")
build(removed ok "7:seven ")
execute_process(COMMAND mkfifo "${folder}/224.bin")
build(refused fail "224.bin: not a regular file")
execute_process(COMMAND rm "${folder}/224.bin")
build(mended ok "7:seven ")

# Only an empty name is none: a folder CMake would read as false is the station's all the same.
set(build "${WORK}/false")
file(MAKE_DIRECTORY "${WORK}/loaders-NOTFOUND")
file(WRITE "${WORK}/loaders-NOTFOUND/5.bin" five)
configure("${build}" "${WORK}/loaders-NOTFOUND" ok "")
build(false-named ok "5:five ")
set(build "${WORK}/none")
configure("${build}" "" ok "")
execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}" RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
execute_process(COMMAND "${build}/print_loaders" OUTPUT_VARIABLE printed)
if(NOT r EQUAL 0 OR NOT printed STREQUAL "1: ")
    fail("no folder: the program holds \"${printed}\", not the stand-ins: ${out}${err}")
endif()

foreach(name "line\nbreak" "make$(x)" "expression$<y>")
    file(MAKE_DIRECTORY "${WORK}/${name}")
    configure("${WORK}/refused" "${WORK}/${name}" fail "is a name the build cannot take")
endforeach()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} case(s) failed")
endif()
