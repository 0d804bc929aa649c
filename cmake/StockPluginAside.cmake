# SPDX-License-Identifier: BSD-3-Clause
# Run by `cmake --install` after the plugin is in place, with `stock` and
# `diverted` set. Qt's own plugin for DebugMessages in the same folder would
# make the choice between the two a coin toss on Qt 6 (its loader keeps the
# first it meets, in the order the file system lists them). Where dpkg owns
# that file, it is diverted out of the folder, as our Debian package does;
# anywhere else the install fails, naming the file and what to do about it.
# A staged install (DESTDIR, as cpack makes) leaves this to the package.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
endif()
# dpkg's own tools read DPKG_ROOT too: the tests install into another root.
set(root "$ENV{DPKG_ROOT}")
if(NOT EXISTS "${root}${stock}" AND NOT IS_SYMLINK "${root}${stock}")
    return()
endif()

get_filename_component(diverted_dir "${diverted}" DIRECTORY)
set(divert_command dpkg-divert --local --rename --divert "${diverted}" --add "${stock}")
find_program(DPKG_DIVERT dpkg-divert)
find_program(DPKG_QUERY dpkg-query)
if(DPKG_DIVERT AND DPKG_QUERY)
    execute_process(COMMAND "${DPKG_QUERY}" --search "${stock}"
        RESULT_VARIABLE unowned OUTPUT_QUIET ERROR_QUIET)
    if(NOT unowned)
        file(MAKE_DIRECTORY "${root}${diverted_dir}")
        execute_process(COMMAND ${divert_command} RESULT_VARIABLE failed
            OUTPUT_VARIABLE said ERROR_VARIABLE said)
        if(NOT failed)
            message(STATUS "Diverted Qt's own plugin for DebugMessages, ${stock}, "
                "to ${diverted}, so that ours serves. To undo: "
                "dpkg-divert --local --rename --remove ${stock}")
            return()
        endif()
        string(REPLACE ";" " " shown "${divert_command}")
        message(FATAL_ERROR "${said}Qt's own plugin for DebugMessages, ${stock}, "
            "is in the folder ours was installed into, and Qt's loader may take it instead "
            "of ours. Divert it out of the way, as root:\n"
            "  mkdir -p ${diverted_dir} && ${shown}")
    endif()
endif()
message(FATAL_ERROR "Qt's own plugin for DebugMessages, ${stock}, is in the folder "
    "ours was installed into, and Qt's loader may take it instead of ours. No package "
    "manager owns it: move it to a folder that Qt's loader does not read, e.g.\n"
    "  mkdir -p ${diverted_dir} && mv ${stock} ${diverted_dir}/")
