# Test registration shared by every test folder. A test file may carry these
# first-column header lines:
#   // ctest-labels: threads        (run in the TSan stage)
#   // ctest-labels: portable       (checks values only: runs under qemu-arm in the armhf stage)
#   // ctest-timeout: 300           (seconds; default 120)
#   // ctest-long: Suite.Test       (this test of the file gets the label "long" too:
#                                    the test command's long tier runs it; one line
#                                    per test, as clang-format would wrap a long one)
#   // ctest-soak: Suite.Test       (the same for the label "soak": the long tier's
#                                    last stage runs it, with the few other tests
#                                    judged against the clock so finely that a
#                                    busy machine moves them past their bounds)
#   // ctest-processors: 3          (each test of the file takes that many of a suite's
#                                    slots: the clock-judged suites run two to three
#                                    slots per core, and a test that starts a program
#                                    with its encoders and servers needs a core)
#   // ctest-batch                  (the file's tests run as one CTest test, in one
#                                    process: each takes less than starting the
#                                    program does; "portable" files always run so)
# A file that needs a longer timeout holds long tests: CTest starts those first
# (until it has measured times of its own), so they do not trail the run. A
# test that takes several slots costs as many times more: CTest starts it only
# when that many slots are free at once, and while the tests that take one
# slot took each as it came free, the demo's tests started last and ran three
# minutes past the rest.
# Labels are separated by spaces.
#
# The files of a folder link into one program per kind: those labelled
# "threads", "portable", both, or neither. Linking dominates a build whose
# compilations come from the cache, and each stage builds only the programs
# of the kind it runs (the TSan and armhf stages only those with their label).
# Every test keeps the labels and the timeout of its own file.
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

# Every test runs through the test launcher (tools/test-launcher): a test that
# still runs shortly before its timeout prints every thread's stack, its
# descendants' too (scripts/hang-stacks.sh), into its output, so that a hang
# is read from the run that met it. The launcher is the test programs'
# emulator, the hook that both add_test and gtest_discover_tests honour in
# this CMake (3.25); it learns each test's timeout from VELA_TEST_TIMEOUT. A
# cross-built program keeps qemu-arm alone: gdb attached to qemu-user sees
# the emulator's threads, not the program's.
if(NOT CMAKE_CROSSCOMPILING AND NOT TARGET vela-test-launcher)
  get_filename_component(vela_source_dir ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  add_executable(vela-test-launcher ${vela_source_dir}/tools/test-launcher/TestLauncher.cpp)
  # Without the sanitizers' options: it only starts and waits. Static, so that
  # it adds no loading of libraries to each test's start.
  set_target_properties(vela-test-launcher PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS -static
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
  vela_warnings(vela-test-launcher)
  set(VELA_TEST_LAUNCHER ${CMAKE_BINARY_DIR}/tools/vela-test-launcher ${vela_source_dir}/scripts/hang-stacks.sh)
endif()

# vela_test_suites(<file> <var>): the GoogleTest suites that <file> defines.
function(vela_test_suites test_file var)
  file(STRINGS ${test_file} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\([A-Za-z0-9_]+,")
  set(suites)
  foreach(line ${lines})
    string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${line}")
    list(APPEND suites ${suite})
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${var} ${suites} PARENT_SCOPE)
endfunction()

# vela_add_tests(<folder>... [PROGRAM <name>] LIBRARIES <libs...>)
# The programs are named after the folder (its path with "_"), or <name> when
# the files of several folders link together; a kind adds "_threads",
# "_portable".
function(vela_add_tests)
  cmake_parse_arguments(ARG "" "PROGRAM" "LIBRARIES" ${ARGN})
  set(test_files)
  foreach(folder ${ARG_UNPARSED_ARGUMENTS})
    file(GLOB folder_files CONFIGURE_DEPENDS ${folder}/*Test.cpp)
    list(APPEND test_files ${folder_files})
  endforeach()
  set(program_base ${ARG_PROGRAM})
  if(NOT program_base)
    file(RELATIVE_PATH program_base ${CMAKE_SOURCE_DIR} ${ARG_UNPARSED_ARGUMENTS})
    string(REPLACE "/" "_" program_base "${program_base}")
  endif()

  set(programs)
  set(test_names)
  foreach(test_file ${test_files})
    get_filename_component(test_name ${test_file} NAME_WE)
    # The test list and the labels go by the file's name.
    if(test_name IN_LIST test_names)
      message(FATAL_ERROR "${test_file}: another test file of ${program_base} has this name")
    endif()
    list(APPEND test_names ${test_name})
    set(labels unit)
    file(STRINGS ${test_file} label_line REGEX "^// ctest-labels:" LIMIT_COUNT 1)
    if(label_line)
      string(REGEX REPLACE "^// ctest-labels:[ ]*" "" extra "${label_line}")
      string(REPLACE " " ";" extra "${extra}")
      list(APPEND labels ${extra})
    endif()
    set(program ${program_base})
    foreach(kind threads portable)
      if(kind IN_LIST labels)
        string(APPEND program _${kind})
      endif()
    endforeach()
    if(NOT program IN_LIST programs)
      list(APPEND programs ${program})
      set(${program}_files)
      set(${program}_suites)
    endif()
    list(APPEND ${program}_files ${test_file})
    set(${test_name}_labels ${labels})
    set(${test_name}_program ${program})

    # A suite in two files of one program would run under both files' labels.
    vela_test_suites(${test_file} suites)
    foreach(suite ${suites})
      if(suite IN_LIST ${program}_suites)
        message(FATAL_ERROR "${test_file}: test suite ${suite} is defined by another file of ${program} too")
      endif()
    endforeach()
    list(APPEND ${program}_suites ${suites})
    set(${test_name}_suites ${suites})

    # Tests of the file that join the long tier or its soak stage; a typo in
    # a suite's name fails here rather than leave the test in the gate.
    foreach(tier long soak)
      file(STRINGS ${test_file} tier_lines REGEX "^// ctest-${tier}:")
      set(tier_tests)
      foreach(tier_line ${tier_lines})
        string(REGEX REPLACE "^// ctest-${tier}:[ ]*" "" names "${tier_line}")
        string(REPLACE " " ";" names "${names}")
        foreach(tier_test ${names})
          string(REGEX REPLACE "\\..*" "" tier_suite "${tier_test}")
          if(NOT tier_suite IN_LIST suites)
            message(FATAL_ERROR "${test_file}: ctest-${tier} names ${tier_test}, whose suite the file does not define")
          endif()
          list(APPEND tier_tests ${tier_test})
        endforeach()
      endforeach()
      set(${test_name}_${tier} ${tier_tests})
    endforeach()
  endforeach()

  foreach(program ${programs})
    add_executable(${program} ${${program}_files} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../libvela/tests/support/ExecutorsAtExit.cpp)
    target_link_libraries(${program} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main)
    vela_warnings(${program})
    if(VELA_TEST_LAUNCHER)
      set_target_properties(${program} PROPERTIES CROSSCOMPILING_EMULATOR "${VELA_TEST_LAUNCHER}")
      add_dependencies(${program} vela-test-launcher)
    endif()
    if(program MATCHES "_threads")
      add_dependencies(vela_threads_tests ${program})
    endif()
    if(program MATCHES "_portable")
      add_dependencies(vela_portable_tests ${program})
    endif()
  endforeach()

  foreach(test_file ${test_files})
    get_filename_component(test_name ${test_file} NAME_WE)
    set(program ${${test_name}_program})
    set(labels ${${test_name}_labels})
    set(timeout 120)
    set(cost 0)
    set(processors 1)
    file(STRINGS ${test_file} processors_line REGEX "^// ctest-processors:" LIMIT_COUNT 1)
    if(processors_line)
      string(REGEX REPLACE "^// ctest-processors:[ ]*" "" processors "${processors_line}")
    endif()
    file(STRINGS ${test_file} timeout_line REGEX "^// ctest-timeout:" LIMIT_COUNT 1)
    if(timeout_line)
      string(REGEX REPLACE "^// ctest-timeout:[ ]*" "" timeout "${timeout_line}")
      set(cost ${timeout})
    endif()
    math(EXPR cost "${cost} * ${processors}")
    math(EXPR timeout "${timeout} * ${VELA_TIMEOUT_FACTOR}")
    # The file's tests by their suites: "Suite.Test", "Prefix/Suite.Test/0"
    # when parameterized, "Suite/Type.Test" when typed.
    set(filter)
    foreach(suite ${${test_name}_suites})
      list(APPEND filter "${suite}.*" "*/${suite}.*" "${suite}/*")
    endforeach()
    string(REPLACE ";" ":" filter "${filter}")
    if(NOT filter)
      message(FATAL_ERROR "${test_file} defines no test")
    endif()
    # A value-level or batched file runs as one test: its cases take less
    # than starting the program (two hundred shared libraries, seconds under
    # the sanitizers and the emulator). Its long and soak tests, if any, run
    # one by one.
    file(STRINGS ${test_file} batch_line REGEX "^// ctest-batch$" LIMIT_COUNT 1)
    if("portable" IN_LIST labels OR batch_line)
      set(excluded)
      foreach(tier_test ${${test_name}_long} ${${test_name}_soak})
        list(APPEND excluded "${tier_test}" "*/${tier_test}" "*/${tier_test}/*" "${tier_test}/*")
      endforeach()
      string(REPLACE ";" ":" excluded "${excluded}")
      set(gate_filter "${filter}")
      if(excluded)
        set(gate_filter "${filter}-${excluded}")
      endif()
      add_test(NAME ${test_name} COMMAND ${program} --gtest_filter=${gate_filter})
      math(EXPR file_timeout "${timeout} * 5")
      set_tests_properties(${test_name} PROPERTIES LABELS "${labels}" TIMEOUT ${file_timeout} COST ${cost}
        PROCESSORS ${processors} ENVIRONMENT VELA_TEST_TIMEOUT=${file_timeout})
      foreach(tier long soak)
        foreach(tier_test ${${test_name}_${tier}})
          add_test(NAME ${tier_test} COMMAND ${program}
            --gtest_filter=${tier_test}:*/${tier_test}:*/${tier_test}/*:${tier_test}/*)
          set_tests_properties(${tier_test} PROPERTIES LABELS "${labels};${tier}" TIMEOUT ${timeout} COST ${cost}
            ENVIRONMENT VELA_TEST_TIMEOUT=${timeout})
        endforeach()
      endforeach()
      continue()
    endif()
    gtest_discover_tests(${program}
      TEST_FILTER "${filter}"
      DISCOVERY_TIMEOUT 60
      DISCOVERY_MODE ${VELA_DISCOVERY_MODE}
      TEST_LIST ${test_name}_TESTS
      PROPERTIES TIMEOUT ${timeout} COST ${cost} PROCESSORS ${processors} ENVIRONMENT VELA_TEST_TIMEOUT=${timeout})
    # Labels are set from a file of our own that CTest reads after the discovered
    # tests: a list given through PROPERTIES loses its ";" on the way, and the
    # second label turns into a property name.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${test_name}_labels.cmake)
    # A long or soak test matches its name as listed, or as a parameterized
    # instance of it.
    set(tier_labels)
    foreach(tier long soak)
      string(APPEND tier_labels
        "    foreach(listed IN ITEMS ${${test_name}_${tier}})\n"
        "      if(test STREQUAL listed OR test MATCHES \"^([^/]*/)?\${listed}(/[0-9]+)?$\")\n"
        "        set_tests_properties(\${test} PROPERTIES LABELS \"${labels};${tier}\")\n"
        "      endif()\n"
        "    endforeach()\n")
    endforeach()
    file(WRITE ${labels_file}
      "if(${test_name}_TESTS)\n"
      "  set_tests_properties(\${${test_name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
      "  foreach(test IN LISTS ${test_name}_TESTS)\n"
      "${tier_labels}"
      "  endforeach()\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endforeach()
endfunction()
