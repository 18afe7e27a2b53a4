# Two checks of the no-cut flags (cmake/QrxNoCut.cmake). First, every
# product target that compiles sources, whatever its type (object libraries
# included: the launcher and adapters are made of them), gets every flag:
# read from the build's targets (layer_edges/targets.txt, QrxTargetEdges).
# Then planted.cpp is compiled once per planted cut with the compiler and
# the flags the product is built with (handed over by CMakeLists.txt, never
# copied); the check fails unless every planted cut is refused with its own
# diagnostic and the checked copies compile.
#   CXX       the compiler
#   FLAGS     the build's flags for the configuration (items split by |)
#   NO_CUT    QRX_NO_CUT_FLAGS (items split by |)
#   INCLUDE   the product's include folder
#   SOURCE    planted.cpp
#   OUT       a folder for the objects
#   TARGETS   layer_edges/targets.txt of the build
#   ROOT      the source folder
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" FLAGS "${FLAGS}")
string(REPLACE "|" ";" NO_CUT "${NO_CUT}")

# Product targets: defined outside tests/bench/fuzz/examples, not a test
# or fuzz driver, with a C or C++ source of their own.
if(NOT EXISTS "${TARGETS}")
  message(FATAL_ERROR "the build's list of targets ${TARGETS} is missing")
endif()
file(STRINGS "${TARGETS}" lines)
set(compiling "")
set(outside "")
foreach(line IN LISTS lines)
  if(line MATCHES "^T\t([^\t]+)\t(.*)$")
    set(name ${CMAKE_MATCH_1})  # the matches below take CMAKE_MATCH_* over
    file(RELATIVE_PATH inside "${ROOT}" "${CMAKE_MATCH_2}")
    if("/${inside}/" MATCHES "/(tests|bench|fuzz|examples)/" OR inside MATCHES "^\\.\\.")
      list(APPEND outside ${name})
    endif()
  elseif(line MATCHES "^K\t([^\t]+)\t[^\t]+\t1$")
    list(APPEND outside ${CMAKE_MATCH_1})
  elseif(line MATCHES "^S\t([^\t]+)\t.*\\.(c|cc|cpp|cxx)$")
    list(APPEND compiling ${CMAKE_MATCH_1})
  elseif(line MATCHES "^O\t([^\t]+)\t(.*)$")
    set(options_${CMAKE_MATCH_1} "${options_${CMAKE_MATCH_1}};${CMAKE_MATCH_2}")
  elseif(line MATCHES "^K\t([^\t]+)\t([^\t]+)\t0$")
    set(type_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()
list(REMOVE_DUPLICATES compiling)
set(missing "")
set(objectLibraries 0)
foreach(t IN LISTS compiling)
  if(t IN_LIST outside)
    continue()
  endif()
  if(type_${t} STREQUAL "OBJECT_LIBRARY")
    math(EXPR objectLibraries "${objectLibraries} + 1")
  endif()
  foreach(flag IN LISTS NO_CUT)
    if(NOT flag IN_LIST options_${t})
      string(APPEND missing "  ${t} (${type_${t}}): ${flag}\n")
    endif()
  endforeach()
endforeach()
if(NOT missing STREQUAL "")
  message(FATAL_ERROR "product targets compile without no-cut flags:\n${missing}")
endif()
# The launcher and adapters are object libraries: a list that holds none
# read the targets wrong and would pass whatever the flags reach.
if(objectLibraries EQUAL 0)
  message(FATAL_ERROR "no product object library found in ${TARGETS}: the check read no targets")
endif()
message(STATUS "every product target gets the no-cut flags (${objectLibraries} object libraries among them)")

set(cases "1:format-truncation" "3:unused-result" "0:")
# GCC sees a string copy's truncation only when it optimises; a formatted
# copy's it sees at every level, the unoptimised sanitizer builds included.
if(FLAGS MATCHES "(^|;)-O[1-3sg]?(;|$)" AND NOT FLAGS MATCHES "(^|;)-O0(;|$)")
  list(INSERT cases 1 "2:stringop-truncation")
endif()
foreach(case IN LISTS cases)
  string(REPLACE ":" ";" parts "${case}")
  list(GET parts 0 plant)
  list(LENGTH parts n)
  set(diagnostic "")
  if(n GREATER 1)
    list(GET parts 1 diagnostic)
  endif()
  execute_process(
    COMMAND ${CXX} ${FLAGS} ${NO_CUT} -std=c++20 -I${INCLUDE} -DPLANT=${plant} -c ${SOURCE}
            -o ${OUT}/planted${plant}.o
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(diagnostic STREQUAL "")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "checked copies (PLANT=0) did not compile:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "planted cut ${plant} compiled: the flags let a silent cut through\n${err}")
  elseif(NOT err MATCHES "error:[^\n]*\\[-Werror=${diagnostic}")
    message(FATAL_ERROR "planted cut ${plant} failed, but not on -W${diagnostic}:\n${err}")
  else()
    message(STATUS "planted cut ${plant} refused on -W${diagnostic}")
  endif()
endforeach()
