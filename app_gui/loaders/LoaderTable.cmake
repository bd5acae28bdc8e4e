# The program's LOADER resources from a folder of loader files, each named by its resource id in
# decimal (161.bin). korvane_loadertable (LoaderFolder.cpp) holds the folder's rules and writes the
# table; this module only names the folder to it.
#
# korvane_loader_table(<library> <folder> [DEPENDS <target>...]) makes a static library whose
# ProgramLoaderResources() (app_gui/source/window/ProgramLoaders.h) holds exactly the folder's files under
# their ids, from the source <library>.cpp in the calling folder's build folder. Every build reads the
# folder again (after the DEPENDS targets, which may write it): a file added, removed or changed is built
# in, and an unchanged folder compiles nothing. A folder that is no loader folder stops the build with
# the list of what is wrong in it.

# The folder's own name goes into the build's files, which take any name but one with a line break, or
# with "$(" or "$<" (the build tools' own references): such a name stops the configure.
function(korvane_loader_folder_name dir)
    if(dir MATCHES "[\n\r]" OR dir MATCHES "\\$[(<]")
        message(FATAL_ERROR "KORVANE_LOADER_DIR: ${dir} is a name the build cannot take (a line break, "
            "\"$(\" or \"$<\" in it): move the loader files to a folder without")
    endif()
endfunction()

function(korvane_loader_table name dir)
    cmake_parse_arguments(T "" "" "DEPENDS" ${ARGN})
    korvane_loader_folder_name("${dir}")
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
    add_custom_target(${name}_files
        COMMAND korvane_loadertable "${dir}" "${out}"
        BYPRODUCTS ${out}
        COMMENT "Reading the LOADER resources of ${dir}"
        VERBATIM)
    if(T_DEPENDS)
        add_dependencies(${name}_files ${T_DEPENDS})
    endif()
    add_library(${name} STATIC ${out})
    add_dependencies(${name} ${name}_files)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/app_gui/source)
    korvane_warnings(${name})
    # The images are string literals far longer than the least a compiler must take.
    target_compile_options(${name} PRIVATE -Wno-overlength-strings)
endfunction()

# korvane_program_loader_table(<variable> <stand-ins library>): the library of the program's LOADER
# table, the station's folder (KORVANE_LOADER_DIR) made into korvane_app_gui_station_loaders, or the
# stand-ins when none is named. Only an empty name is none: a folder CMake would read as false
# ("/srv/loaders-NOTFOUND", "off") is a folder too.
function(korvane_program_loader_table variable standins)
    if(KORVANE_LOADER_DIR STREQUAL "")
        set(${variable} ${standins} PARENT_SCOPE)
    else()
        korvane_loader_table(korvane_app_gui_station_loaders "${KORVANE_LOADER_DIR}")
        set(${variable} korvane_app_gui_station_loaders PARENT_SCOPE)
    endif()
endfunction()
