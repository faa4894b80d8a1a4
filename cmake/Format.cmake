# `format`: reformats every tracked C and C++ file with the committed
# .clang-format. Files are listed when it runs, so new ones count at once.
find_program(VELA_CLANG_FORMAT clang-format)
find_package(Git QUIET)
if(VELA_CLANG_FORMAT AND GIT_FOUND)
  add_custom_target(format
    COMMAND sh -c "'${GIT_EXECUTABLE}' ls-files -z -- '*.c' '*.cpp' '*.h' | xargs -0 -r '${VELA_CLANG_FORMAT}' -i"
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    COMMENT "Formatting the tracked C and C++ files"
    VERBATIM)
endif()
