# Small helpers shared by every folder.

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

# qrx_test(name SOURCES src... [LIBS lib...] [LABELS label...]):
# a GoogleTest binary whose cases are registered with CTest one by one.
# Tests run with QRX_BIN_DIR / QRX_LIB_DIR / QRX_SOURCE_DIR / QRX_BUILD_DIR
# set (unless already set) so they can start the real programs and find fixtures.
function(qrx_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The build's locations reach each test through an object linked into it
  # (tests/support/testenv_init.cpp): CTest 3.25's test discovery splits an
  # ENVIRONMENT list into separate words and loses all but the first variable.
  target_sources(${name} PRIVATE $<TARGET_OBJECTS:qrx_testenv_init>)
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    string(REPLACE ";" "\\;" labels "${T_LABELS}")
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
