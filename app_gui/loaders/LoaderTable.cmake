# The program's LOADER resources from a folder of loader files, each named by its resource id in
# decimal (161.bin): checked when the build is configured, written into a C++ source when it builds.
#
# Included by the project: korvane_loader_table(<library> <folder>) makes a static library whose
# ProgramLoaderResources() (app_gui/source/window/ProgramLoaders.h) holds exactly the folder's files under
# their ids. A file added, removed or renamed configures the build again; a file changed writes the table
# again.
#
# Run as a script (cmake -DKORVANE_LOADER_DIR=<folder> -P LoaderTable.cmake) it checks the folder alone
# and prints "ids: <id> <id>...".

# The largest loader file taken: far above what a phone's RAM takes as a loader, and what a build
# compiles in seconds. A macro, not variables: the functions are called from other folders too.
macro(korvane_loader_limits)
    set(KORVANE_LOADER_MAX_BYTES 16777216)
    set(KORVANE_LOADER_MAX_TEXT "16 MiB")
endmacro()

# The loader files of `dir`: ids and files in id order, or a FATAL_ERROR that names every file that is
# not a loader and why. Names beginning with "." (.gitkeep) are not looked at.
function(korvane_loader_files dir out_ids out_files)
    korvane_loader_limits()
    set(what "KORVANE_LOADER_DIR: ${dir}")
    if(NOT IS_ABSOLUTE "${dir}")
        message(FATAL_ERROR "${what} is not an absolute path")
    endif()
    if(NOT EXISTS "${dir}")
        message(FATAL_ERROR "${what} does not exist")
    endif()
    if(NOT IS_DIRECTORY "${dir}")
        message(FATAL_ERROR "${what} is not a folder")
    endif()
    # In a configured build a file added, removed or renamed makes the next build configure again.
    set(watch)
    if(NOT CMAKE_SCRIPT_MODE_FILE)
        set(watch CONFIGURE_DEPENDS)
    endif()
    # The folder's name as it is: a '[', '*' or '?' in it matches only itself, never another folder.
    string(REGEX REPLACE "([[*?])" "[\\1]" literal "${dir}")
    file(GLOB entries LIST_DIRECTORIES true ${watch} "${literal}/*")
    set(problems)
    set(pairs)
    foreach(path IN LISTS entries)
        get_filename_component(name "${path}" NAME)
        if(name MATCHES "^\\.")
            continue()
        endif()
        if(IS_DIRECTORY "${path}")
            list(APPEND problems "  ${name}: a folder, not a loader file")
            continue()
        endif()
        if(NOT name MATCHES "^([1-9][0-9]*)\\.bin$")
            list(APPEND problems "  ${name}: not named <id>.bin (its LOADER resource id in decimal, 1 to 65535, without leading zeros)")
            continue()
        endif()
        set(id ${CMAKE_MATCH_1})
        string(LENGTH "${id}" digits)
        # A number too long to read is out of range all the same.
        set(in_range FALSE)
        if(digits LESS_EQUAL 5)
            if(id LESS_EQUAL 65535)
                set(in_range TRUE)
            endif()
        endif()
        if(NOT in_range)
            list(APPEND problems "  ${name}: ${id} is not a resource id (1 to 65535)")
            continue()
        endif()
        file(SIZE "${path}" size)
        if(size EQUAL 0)
            list(APPEND problems "  ${name}: empty")
            continue()
        endif()
        if(size GREATER KORVANE_LOADER_MAX_BYTES)
            list(APPEND problems "  ${name}: larger than ${KORVANE_LOADER_MAX_TEXT} (${size} bytes)")
            continue()
        endif()
        # Sorted by id below: the id padded to five digits leads.
        math(EXPR pad "5 - ${digits}")
        string(REPEAT "0" ${pad} zeros)
        list(APPEND pairs "${zeros}${id}|${path}")
    endforeach()
    if(problems)
        list(JOIN problems "\n" text)
        message(FATAL_ERROR "${what} holds files that are not loader files:\n${text}\n"
            "Every file of the folder is built into korvaneapp: rename or remove these.")
    endif()
    if(NOT pairs)
        message(FATAL_ERROR "${what} holds no loader file: each is named by its LOADER resource id in "
            "decimal (161.bin for the resource 161)")
    endif()
    list(SORT pairs)
    set(ids)
    set(files)
    foreach(pair IN LISTS pairs)
        string(FIND "${pair}" "|" bar)
        string(SUBSTRING "${pair}" 0 ${bar} id)
        math(EXPR id "${id}")
        math(EXPR start "${bar} + 1")
        string(SUBSTRING "${pair}" ${start} -1 path)
        list(APPEND ids ${id})
        list(APPEND files "${path}")
    endforeach()
    set(${out_ids} ${ids} PARENT_SCOPE)
    set(${out_files} ${files} PARENT_SCOPE)
endfunction()

# A static library <name> whose ProgramLoaderResources() holds the loader files of `dir`.
function(korvane_loader_table name dir)
    korvane_loader_limits()
    korvane_loader_files("${dir}" ids files)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
    set(args)
    foreach(id path IN ZIP_LISTS ids files)
        list(APPEND args "${id}=${path}")
    endforeach()
    add_custom_command(OUTPUT ${out}
        COMMAND korvane_loadertable --max=${KORVANE_LOADER_MAX_BYTES} ${out} ${args}
        DEPENDS korvane_loadertable ${files}
        COMMENT "Writing the LOADER resources of ${dir}"
        VERBATIM)
    add_library(${name} STATIC ${out})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/app_gui/source)
    korvane_warnings(${name})
    # The images are string literals far longer than the least a compiler must take.
    target_compile_options(${name} PRIVATE -Wno-overlength-strings)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    korvane_loader_files("${KORVANE_LOADER_DIR}" ids files)
    list(JOIN ids " " text)
    message("ids: ${text}")
endif()
