# Small helpers shared by every folder.
include_guard(GLOBAL)

# qrx_add_subdirs(): add each direct subfolder that has a CMakeLists.txt.
function(qrx_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# qrx_shared_library(name src...): a shared library that exports only what its
# sources mark with QRX_EXPORT (hidden visibility by default).
function(qrx_shared_library name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/include)
endfunction()

# Seconds a test binary may take to list its cases at the start of a CTest run.
set(QRX_TEST_DISCOVERY_TIMEOUT 120 CACHE STRING "Time limit (s) for listing a test binary's cases")

# The wrapper every test program runs through (see cmake/test_wrapper.sh).
set(QRX_TEST_WRAPPER ${CMAKE_CURRENT_LIST_DIR}/test_wrapper.sh)

# qrx_test(name SOURCES src... [LIBS lib...] [LABELS label...]):
# a GoogleTest binary whose cases are registered with CTest one by one. Its
# cases carry the labels of its folder (see qrx_label_tests_by_folder) and
# the LABELS given.
# Tests run with QRX_BIN_DIR / QRX_LIB_DIR / QRX_SOURCE_DIR / QRX_BUILD_DIR
# set (unless already set) so they can start the real programs and find fixtures.
function(qrx_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # Not product code: the gates that scan the product (tests/layers) leave it out.
  set_property(TARGET ${name} PROPERTY QRX_TEST_ONLY ON)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The limit stops a hung test; a sanitizer build does the same work several
  # times slower (ThreadSanitizer most), so its limit is scaled to match.
  if(QRX_TSAN)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
  elseif(QRX_SANITIZE)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 2")
  endif()
  # The build's locations reach each test through an object linked into it
  # (tests/support/testenv_init.cpp): CTest 3.25's test discovery splits an
  # ENVIRONMENT list into separate words and loses all but the first variable.
  target_sources(${name} PRIVATE $<TARGET_OBJECTS:qrx_testenv_init>)
  # Each case runs through the wrapper (cmake/test_wrapper.sh), so that the
  # IPC objects and temporary folders of a program killed at its time limit
  # go with it; gtest_discover_tests prefixes the wrapper to the listing and
  # to every case it adds.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${QRX_TEST_WRAPPER})
  # Discovery lists the cases when CTest starts: a sanitizer build starts a
  # program many times slower than a plain one, and a loaded machine slower
  # still, so CMake's 5 s for the listing would leave a whole binary out.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${QRX_TEST_DISCOVERY_TIMEOUT}
                       PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    qrx_label_discovered_tests(${name} ${T_LABELS})
  endif()
endfunction()

# qrx_label_discovered_tests(target label...): give the labels to every case
# that gtest_discover_tests finds in target. The discovery script splits the
# PROPERTIES it is given into words, so a list of labels passed there keeps
# only its first one. Instead a small script, read by CTest right after the
# discovered cases, labels them by the list the discovery leaves behind
# (<target>_TESTS).
function(qrx_label_discovered_tests target)
  string(JOIN ";" labels ${ARGN})
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake
       CONTENT "if(DEFINED ${target}_TESTS)
  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")
endif()
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
               ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
endfunction()

# Every test carries the label of the top folder it is declared in and that
# of the subfolder below it (platform/kx/tests: "platform" and "kx"), so that
# `ctest -L <folder>` runs what the folder holds. The labels go on each
# directory once all folders are added: CTest gives a directory's labels to
# every test declared there, discovered cases included. A subfolder named
# "tests", or named like a top folder (runtime/adapters), adds no label:
# `ctest -L` matches labels as regular expressions, so such a label would pull
# the subfolder into the run of the top folder of that name.
function(qrx_label_tests_by_folder)
  get_property(pending DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  set(tops "")
  foreach(dir ${pending})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    string(REGEX REPLACE "/.*" "" top "${rel}")
    list(APPEND tops ${top})
  endforeach()
  while(pending)
    list(POP_FRONT pending dir)
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${children})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    string(REPLACE "/" ";" parts "${rel}")
    list(GET parts 0 labels)
    list(LENGTH parts depth)
    if(depth GREATER 1)
      list(GET parts 1 sub)
      if(NOT sub STREQUAL "tests" AND NOT sub IN_LIST tops)
        list(APPEND labels ${sub})
      endif()
    endif()
    set_property(DIRECTORY ${dir} APPEND PROPERTY LABELS ${labels})
  endwhile()
endfunction()
# Runs at the end of the top-level CMakeLists, when every folder is known.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qrx_label_tests_by_folder)
