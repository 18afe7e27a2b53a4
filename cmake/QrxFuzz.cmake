# Fuzz targets, built one way by every folder.
#
# A fuzz target is a harness that defines LLVMFuzzerTestOneInput (and, when
# it sets itself up once, LLVMFuzzerInitialize) over the code it exercises.
#
# The normal build (any compiler) links each harness with the seed replay
# driver of tests/support as <name>_replay, and a test of the same name runs
# it over the target's seeds, under the build's sanitizers if any.
#
# The fuzz build (QRX_FUZZ=ON, clang only) compiles the whole tree with the
# fuzzer's coverage hooks, AddressSanitizer and UBSan, so that the product
# code a harness reaches is seen by libFuzzer and checked by ASan, not only
# the harness. Each harness becomes a libFuzzer program <name>_fuzz, and the
# test <name>_coverage replays the seeds once and fails when libFuzzer saw
# fewer than MIN_EDGES edges of the product's own sources in them (a target
# whose fuzzed code is not instrumented sees only its harness); see
# fuzz_coverage.sh. The fuzz_targets target builds every fuzz program (and
# the folders add their mutation drivers to it); the fuzz_coverage target
# prints each one's coverage. Only fuzz_targets is meant to be built there.

if(QRX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QRX_FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz_targets)
  add_custom_target(fuzz_coverage
    COMMAND ${CMAKE_CTEST_COMMAND} -L fuzz_coverage -V --timeout 300
    DEPENDS fuzz_targets
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    USES_TERMINAL)
endif()

# Edges a target must reach over its seeds when its own call does not say.
set(QRX_FUZZ_MIN_EDGES 20)

# qrx_fuzz_target(name SOURCES harness.cpp... SEEDS dir...
#                 [LIBS lib...] [INCLUDES dir...] [DEFINITIONS def...]
#                 [DEPENDS target...] [LABELS label...] [WORKING_DIRECTORY dir]
#                 [MIN_EDGES n])
# SEEDS are folders of inputs (read, never written). DEPENDS names targets
# that must be built before the seeds are complete (generated seeds).
function(qrx_fuzz_target name)
  cmake_parse_arguments(F "" "MIN_EDGES;WORKING_DIRECTORY"
                        "SOURCES;SEEDS;LIBS;INCLUDES;DEFINITIONS;DEPENDS;LABELS" ${ARGN})
  if(NOT F_SOURCES OR NOT F_SEEDS)
    message(FATAL_ERROR "qrx_fuzz_target(${name}): SOURCES and SEEDS are required")
  endif()
  if(NOT F_MIN_EDGES)
    set(F_MIN_EDGES ${QRX_FUZZ_MIN_EDGES})
  endif()
  if(QRX_FUZZ)
    set(exe ${name}_fuzz)
    set(test ${name}_coverage)
    add_executable(${exe} ${F_SOURCES})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${exe})
    add_test(NAME ${test}
             COMMAND ${CMAKE_SOURCE_DIR}/cmake/fuzz_coverage.sh ${name} $<TARGET_FILE:${exe}>
                     ${F_MIN_EDGES} ${F_SEEDS})
    set(labels ${F_LABELS} fuzz fuzz_coverage)
    # Naming every reached function takes the symbolizer a while.
    set(timeout 300)
  else()
    set(exe ${name}_replay)
    set(test ${name}_replay)
    add_executable(${exe} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay.cpp)
    add_test(NAME ${test} COMMAND ${QRX_TEST_WRAPPER} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay.sh
                                  $<TARGET_FILE:${exe}> ${F_SEEDS})
    set(labels ${F_LABELS} fuzz)
    set(timeout 120)
  endif()
  set_property(TARGET ${exe} PROPERTY QRX_TEST_ONLY ON)  # a fuzz driver, not product code
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include ${F_INCLUDES})
  if(F_DEFINITIONS)
    target_compile_definitions(${exe} PRIVATE ${F_DEFINITIONS})
  endif()
  target_link_libraries(${exe} PRIVATE ${F_LIBS} Threads::Threads)
  if(F_DEPENDS)
    add_dependencies(${exe} ${F_DEPENDS})
  endif()
  set_tests_properties(${test} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
  if(F_WORKING_DIRECTORY)
    set_tests_properties(${test} PROPERTIES WORKING_DIRECTORY ${F_WORKING_DIRECTORY})
  endif()
endfunction()
