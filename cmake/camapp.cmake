# Helpers shared by every module's CMakeLists.txt.

# Adds every folder below the listed ones that holds a CMakeLists.txt, unless
# a folder above it already has one (that file then owns its subfolders).
function(cam_add_tree)
  foreach(top IN LISTS ARGN)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${top}/CMakeLists.txt)
    list(SORT lists)
    set(added "")
    foreach(file IN LISTS lists)
      get_filename_component(dir ${file} DIRECTORY)
      set(owned FALSE)
      foreach(a IN LISTS added)
        string(FIND "${dir}/" "${a}/" pos)
        if(pos EQUAL 0)
          set(owned TRUE)
        endif()
      endforeach()
      if(NOT owned)
        list(APPEND added ${dir})
        add_subdirectory(${dir})
      endif()
    endforeach()
  endforeach()
endfunction()

# Registers a static library as part of the camapp program: camapp/main links
# every registered module.
function(cam_register_module target)
  set_property(GLOBAL APPEND PROPERTY CAM_MODULES ${target})
endfunction()

# Test programs are compiled at -O1 with line tables only: their code is
# checks over the modules under test (built as configured); a heavy test file
# compiles in about half the time it took at -O2 -g. In the clang sanitizer
# tree at -O0: there -O1 doubled a test file's compile time (the test
# programs' compiles and links took 33 % more CPU) and its unit tests ran
# only 5 % faster.
set(CAM_TEST_OPTIONS -O1 -g1)
if(CAM_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CAM_TEST_OPTIONS -O0 -g1)
endif()

# The lock of the tests that, run without root, start camapp or a server in
# the machine's own network namespace and so share its fixed ports (554,
# 8554, 8000). Run as root they give each camapp a namespace of its own, and
# the lock would only make them wait for each other.
execute_process(COMMAND id -u OUTPUT_VARIABLE _cam_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(_cam_uid STREQUAL "0")
  set(CAM_HOST_PORTS_LOCK "")
else()
  set(CAM_HOST_PORTS_LOCK host-ports)
endif()

# One precompiled header for every GoogleTest program, built once per gcc
# tree: GoogleTest and the standard headers most tests include. Parsing them
# was most of the compile time of a test file. Not in the clang tree: clang
# writes the folder it made the header in into it, and the compiler cache
# hashes that file, so every test file would miss the cache in another
# checkout (a test file takes about 2 s more without it).
set(CAM_TEST_PCH OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CAM_TEST_PCH ON)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/cam_test_pch.cpp CONTENT "")
  add_library(cam_test_pch OBJECT ${CMAKE_BINARY_DIR}/cam_test_pch.cpp)
  target_link_libraries(cam_test_pch PRIVATE GTest::gtest)
  target_precompile_headers(cam_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstring> <filesystem> <fstream> <functional>
    <map> <mutex> <random> <set> <sstream> <string> <thread> <vector>)
  # The compiler takes a precompiled header only where it was made with the
  # same code model: the test programs are position-independent executables.
  set_target_properties(cam_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(cam_test_pch PRIVATE -fPIE ${CAM_TEST_OPTIONS})
endif()

# cam_add_test(<name> SOURCES ... [LIBS ...] [LABELS unit|e2e|netns ...] [TIMEOUT s]
#              [PROCESSORS n] [RESOURCE_LOCK name ...] [ENVIRONMENT var=value ...]
#              [PROCESS_PER_CASE] [NO_THREADS])
# A GoogleTest binary whose cases are registered with CTest one by one. A
# program says what one of its cases uses, so that the run never holds more
# work than the machine's cores carry: PROCESSORS, the cores its heaviest case
# of a few seconds or more keeps busy (measured: user + system time over wall
# time, rounded up to a quarter; 1 when not given; a burst of a second does not
# count, as a test that needs most of the cores waits for all of them). CTest
# counts in quarter cores (the Makefile runs `ctest -j` four times the cores):
# many cases mostly wait (on a peer, a time-out, a minute of registrations);
# counted as a whole core each they held the run to 3.4 busy cores of 8, and
# rounded up to halves the declared work was still 1.75 times what the tests
# used (4,570 core-seconds for 2,580). RESOURCE_LOCK, what a case cannot share with
# any other test (a fixed port in the machine's own network namespace, a
# named namespace), so that CTest runs the cases that name it one at a time. A unit program's
# cases run in shards, a few cases to a process: a test program loads about
# 170 shared libraries (the media libraries' dependencies), and starting it
# cost more than most of its cases (a unit run took 464 CPU-seconds a case to
# a process, 205 in shards). The single cases keep only the label "case", for
# runs by name. PROCESS_PER_CASE: a program whose cases start threads that
# live for the process runs one case to a process. ENVIRONMENT: variables the
# program starts with (the PC's own settings a case must not depend on).
# NO_THREADS: neither the program nor the code it tests starts a thread; the
# ThreadSanitizer run (label no_threads left out) has nothing to look at there,
# and such programs (the tracker's quality runs, the FEC kernels) took 110
# CPU-seconds of it.
function(cam_add_test name)
  cmake_parse_arguments(T "PROCESS_PER_CASE;NO_THREADS" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # "case" marks the single cases that a program's shards already run, and
  # make test leaves every test carrying it out: a program given it would
  # never run there.
  if("case" IN_LIST T_LABELS)
    message(FATAL_ERROR "cam_add_test(${name}): the label case is the single cases' own; make test runs no test that carries it")
  endif()
  if(T_NO_THREADS)
    list(APPEND T_LABELS no_threads)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  if(T_PROCESSORS MATCHES "^([0-9]+)(\\.(25|5|75))?$")
    set(quarters 0)
    if(CMAKE_MATCH_3 STREQUAL "25")
      set(quarters 1)
    elseif(CMAKE_MATCH_3 STREQUAL "5")
      set(quarters 2)
    elseif(CMAKE_MATCH_3 STREQUAL "75")
      set(quarters 3)
    endif()
    math(EXPR slots "${CMAKE_MATCH_1} * 4 + ${quarters}")
  else()
    message(FATAL_ERROR "cam_add_test(${name}): PROCESSORS ${T_PROCESSORS} is not a whole number of cores or one and a quarter, a half or three quarters")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} cam_testsupport GTest::gtest GTest::gmock cam_gtest_main)
  target_compile_options(${name} PRIVATE ${CAM_TEST_OPTIONS})
  if(CAM_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM cam_test_pch)
    # On a precompiled header gcc 12 no longer keeps its access checks quiet
    # inside libstdc++: it reports std::string's inlined copies as writes out
    # of bounds (false reports; the same files built without it get none).
    # The sanitizer runs check the tests' own accesses.
    target_compile_options(${name} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(shards OFF)
  set(case_labels "${T_LABELS}")
  if("unit" IN_LIST T_LABELS AND NOT T_PROCESS_PER_CASE)
    set(shards ON)
    set(case_labels case)
  endif()
  # Real-time programs start first, the longest allowed first: a fresh build
  # has no measured test times, and a long test started last sets the run's end.
  set(cost 0)
  if(NOT "unit" IN_LIST T_LABELS)
    set(cost ${T_TIMEOUT})
  endif()
  # Each case is registered under GoogleTest's own name, which holds only
  # letters, digits, '_' and '/'. A printed parameter in the name (CMake's
  # default) can hold quotes and brackets, and a name with brackets is split
  # apart in the list the properties below are set on: such a case ran without
  # its labels (so beside the shard that runs it) and without its time-out.
  # The listing is bounded only to end a program that hangs before its first
  # case. CI builds the sanitizer trees at the lowest priority beside a full
  # machine, where a listing that takes a quarter of a CPU-second waits for
  # its share: one ThreadSanitizer program's passed 60 s, which failed the
  # tree's build.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 900 NO_PRETTY_VALUES)
  # The cases' properties are set when CTest reads them, after the list the
  # discovery made (<name>_TESTS): handed through gtest_discover_tests, a
  # property with a list value (two labels, two locks) is split into keys and
  # values, and the properties after it are lost.
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties_include.cmake)
  file(GENERATE OUTPUT ${include} CONTENT
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${case_labels}]==] TIMEOUT ${T_TIMEOUT} COST ${cost} PROCESSORS ${slots} RESOURCE_LOCK [==[${T_RESOURCE_LOCK}]==] ENVIRONMENT [==[${T_ENVIRONMENT}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
  if(shards)
    _cam_add_shards(${name} "${T_LABELS}" ${T_TIMEOUT} ${slots} "${T_RESOURCE_LOCK}" "${T_ENVIRONMENT}")
  endif()
  if("unit" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY CAM_UNIT_TESTS ${name})
  endif()
  string(REPLACE ";" "," labels "${T_LABELS}")
  set_property(GLOBAL APPEND PROPERTY CAM_TEST_PROGRAMS test:${name}:${labels})
endfunction()

# Cases per shard: few enough that the slowest shard
# stays short of the whole run, many enough to save most process starts. The
# sanitizer trees take more (the Makefile's SAN_SHARD_CASES): there a start
# costs far more (the runtime's set-up, over 170 libraries loaded and
# relocated, the leak check at the end).
set(CAM_SHARD_CASES 8 CACHE STRING "Test cases per process of a unit program")

# Registers <name>'s shards <name>.shard<i> when CTest reads the tests:
# cmake/gtest-shards.cmake splits the cases the discovery above listed
# (<name>_TESTS; read after it) and GoogleTest's own sharding variables pick
# each shard's cases.
function(_cam_add_shards name labels timeout processors locks environment)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_shards_include.cmake)
  # A shard runs up to CAM_SHARD_CASES cases: half as many cases' time allowance.
  math(EXPR shard_timeout "${timeout} * ${CAM_SHARD_CASES} / 2")
  string(CONCAT content
    "set(NAME [==[${name}]==])\n"
    "set(EXE [==[$<TARGET_FILE:${name}>]==])\n"
    "set(WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "set(LABELS [==[${labels}]==])\n"
    "set(CASES ${CAM_SHARD_CASES})\n"
    "set(TIMEOUT ${shard_timeout})\n"
    "set(PROCESSORS ${processors})\n"
    "set(LOCKS [==[${locks}]==])\n"
    "set(ENVIRONMENT [==[${environment}]==])\n"
    "include([==[${CMAKE_SOURCE_DIR}/cmake/gtest-shards.cmake]==])\n")
  file(GENERATE OUTPUT ${include} CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# Links every registered module into <target> once all folders are read, so
# the order in which modules are added does not matter.
function(cam_link_modules target)
  # Deferred arguments are read when the call runs: bake the name in now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _cam_link_modules_now [[${target}]])")
endfunction()
function(_cam_link_modules_now target)
  get_property(mods GLOBAL PROPERTY CAM_MODULES)
  if(mods)
    # One archive group: the upcalls the design makes (cmake/module-upcalls.txt)
    # close cycles that a single pass of the linker cannot resolve. Every
    # other edge points one way (test ModuleGraph.NoCycles).
    target_link_libraries(${target} PRIVATE -Wl,--start-group ${mods} -Wl,--end-group)
  endif()
endfunction()

# A test that fails on any cycle between the registered modules, judged by the
# symbols each archive uses and defines (scripts/module-cycles). The upcalls
# the design makes are listed in cmake/module-upcalls.txt.
function(cam_add_cycle_check)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _cam_add_cycle_check_now)
endfunction()
function(_cam_add_cycle_check_now)
  get_property(mods GLOBAL PROPERTY CAM_MODULES)
  set(files "")
  foreach(m IN LISTS mods)
    list(APPEND files "$<TARGET_FILE:${m}>")
  endforeach()
  add_test(NAME ModuleGraph.NoCycles
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/module-cycles ${CMAKE_SOURCE_DIR}/cmake/module-upcalls.txt ${files})
  set_tests_properties(ModuleGraph.NoCycles PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# The target unit_tests builds what the tests labelled unit need: their
# executables with the tools they depend on, and every module archive (the
# cycle check reads them). The sanitizer runs build only that.
function(cam_add_unit_target)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _cam_add_unit_target_now)
endfunction()
function(_cam_add_unit_target_now)
  get_property(tests GLOBAL PROPERTY CAM_UNIT_TESTS)
  get_property(mods GLOBAL PROPERTY CAM_MODULES)
  add_custom_target(unit_tests)
  add_dependencies(unit_tests ${tests} ${mods})
endfunction()

# cam_add_fuzz(<name> SOURCES ... [LIBS ...] [INCLUDES ...] [INPUTS n]) in
# tests/fuzz/<name>/, beside its kept corpus (corpus/). With CAM_FUZZ (the
# clang sanitizer tree) it is the libFuzzer binary fuzz_<name>, which make
# fuzz runs for a bounded time; otherwise the random-input driver
# tests/fuzz/fuzz_replay_main.cpp stands in for libFuzzer. Either way the test
# fuzz_replay.<name> (labels unit, fuzz) runs the kept corpus and n mutations
# of it (20000 by default; fewer for slow harnesses; a tenth of n in
# sanitizer builds, where every input costs about ten times as much), through
# scripts/fuzz-replay-check: it passes only on status 0 with at least one
# input run, as a harness that exits 0 in its set-up (or by _exit) would
# otherwise pass with none.
function(cam_add_fuzz name)
  cmake_parse_arguments(F "" "INPUTS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT F_INPUTS)
    set(F_INPUTS 20000)
  endif()
  if(CAM_SANITIZE)
    math(EXPR F_INPUTS "${F_INPUTS} / 10")
  endif()
  if(CAM_FUZZ)
    set(exe fuzz_${name})
    add_executable(${exe} ${F_SOURCES})
    target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${exe})
    # New inputs go to a folder of the build, never into the kept corpus.
    set(out ${CMAKE_BINARY_DIR}/fuzz-replay/${name})
    file(MAKE_DIRECTORY ${out})
    add_test(NAME fuzz_replay.${name}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-replay-check $<TARGET_FILE:${exe}> -runs=${F_INPUTS}
                     -seed=1 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 ${out}
                     ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  else()
    set(exe ${name}_replay)
    if(NOT TARGET cam_fuzz_replay_main)
      # The driver is the same for every harness: compiled once.
      add_library(cam_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_replay_main.cpp)
    endif()
    add_executable(${exe} ${F_SOURCES})
    target_link_libraries(${exe} PRIVATE cam_fuzz_replay_main)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME fuzz_replay.${name}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz-replay-check $<TARGET_FILE:${exe}>
                     ${CMAKE_CURRENT_SOURCE_DIR}/corpus ${F_INPUTS})
  endif()
  target_link_libraries(${exe} PRIVATE ${F_LIBS})
  target_include_directories(${exe} PRIVATE ${F_INCLUDES})
  # A replay is one thread running flat out: a whole core, four of CTest's quarters.
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "unit;fuzz" TIMEOUT 120 PROCESSORS 4)
  set_property(GLOBAL APPEND PROPERTY CAM_UNIT_TESTS ${exe})
  set_property(GLOBAL APPEND PROPERTY CAM_TEST_PROGRAMS fuzz:${exe}:unit,fuzz)
endfunction()

# Writes <build>/test-programs.tsv once every folder is read: each test
# program's and fuzz harness's sources (as compiled, with any added to the
# target after its declaration), one a line,
#   <test|fuzz> <TAB> <target> <TAB> <its labels, comma-separated> <TAB> <file it builds> <TAB> <its folder> <TAB> <source>
# after a line `source <TAB> <the checkout>`. scripts/test-skips holds the
# tree's test files to it: a test file or harness that no registered program
# compiles is never run, and no list of cases would miss it; and a unit
# program (label unit), which every tree builds, may not be missing from it.
function(cam_add_test_program_list)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _cam_add_test_program_list_now)
endfunction()
function(_cam_add_test_program_list_now)
  get_property(programs GLOBAL PROPERTY CAM_TEST_PROGRAMS)
  set(content "source\t${CMAKE_SOURCE_DIR}\n")
  foreach(p IN LISTS programs)
    string(REPLACE ":" ";" p "${p}")
    list(GET p 0 kind)
    list(GET p 1 target)
    list(GET p 2 labels)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(s IN LISTS sources)
      cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE)
      string(APPEND content "${kind}\t${target}\t${labels}\t$<TARGET_FILE:${target}>\t${dir}\t${s}\n")
    endforeach()
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/test-programs.tsv CONTENT "${content}")
endfunction()
