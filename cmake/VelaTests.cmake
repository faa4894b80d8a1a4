# Test registration shared by every test folder: one executable per *Test.cpp.
# A test file may carry these first-column header lines:
#   // ctest-labels: threads        (run in the TSan stage)
#   // ctest-labels: portable       (checks values only: runs under qemu-arm in the armhf stage)
#   // ctest-timeout: 300           (seconds; default 120)
# A file that needs a longer timeout holds long tests: CTest starts those first
# (until it has measured times of its own), so they do not trail the run.
# Labels are separated by spaces. The TSan and armhf stages build only the
# programs that carry their label.
if(NOT TARGET vela_threads_tests)
  add_custom_target(vela_threads_tests)
  add_custom_target(vela_portable_tests)
endif()
# A cross-built test program runs through the emulator: list its tests when
# CTest starts rather than after every link, and give them time for the
# emulation (sample math runs up to ten times slower there).
if(CMAKE_CROSSCOMPILING)
  set(VELA_DISCOVERY_MODE PRE_TEST)
  set(VELA_TIMEOUT_FACTOR 5)
else()
  set(VELA_DISCOVERY_MODE POST_BUILD)
  set(VELA_TIMEOUT_FACTOR 1)
endif()

# vela_add_tests(<folder> LIBRARIES <libs...>)
function(vela_add_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBRARIES" ${ARGN})
  file(GLOB test_files CONFIGURE_DEPENDS ${folder}/*Test.cpp)
  foreach(test_file ${test_files})
    get_filename_component(test_name ${test_file} NAME_WE)
    add_executable(${test_name} ${test_file})
    target_link_libraries(${test_name} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main)
    vela_warnings(${test_name})

    set(labels unit)
    set(timeout 120)
    set(cost 0)
    file(STRINGS ${test_file} label_line REGEX "^// ctest-labels:" LIMIT_COUNT 1)
    if(label_line)
      string(REGEX REPLACE "^// ctest-labels:[ ]*" "" extra "${label_line}")
      string(REPLACE " " ";" extra "${extra}")
      list(APPEND labels ${extra})
    endif()
    file(STRINGS ${test_file} timeout_line REGEX "^// ctest-timeout:" LIMIT_COUNT 1)
    if(timeout_line)
      string(REGEX REPLACE "^// ctest-timeout:[ ]*" "" timeout "${timeout_line}")
      set(cost ${timeout})
    endif()
    math(EXPR timeout "${timeout} * ${VELA_TIMEOUT_FACTOR}")
    if("threads" IN_LIST labels)
      add_dependencies(vela_threads_tests ${test_name})
    endif()
    if("portable" IN_LIST labels)
      add_dependencies(vela_portable_tests ${test_name})
    endif()
    gtest_discover_tests(${test_name}
      DISCOVERY_TIMEOUT 60
      DISCOVERY_MODE ${VELA_DISCOVERY_MODE}
      TEST_LIST ${test_name}_TESTS
      PROPERTIES TIMEOUT ${timeout} COST ${cost})
    # Labels are set from a file of our own that CTest reads after the discovered
    # tests: a list given through PROPERTIES loses its ";" on the way, and the
    # second label turns into a property name.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${test_name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${test_name}_TESTS)\n"
      "  set_tests_properties(\${${test_name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endforeach()
endfunction()
