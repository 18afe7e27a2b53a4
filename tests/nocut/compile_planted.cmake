# Compiles planted.cpp once per planted cut with the compiler and the flags
# the product is built with (handed over by CMakeLists.txt, never copied),
# and fails unless every planted cut is refused with its own diagnostic and
# the checked copies compile.
#   CXX       the compiler
#   FLAGS     the build's flags for the configuration (items split by |)
#   NO_CUT    QRX_NO_CUT_FLAGS (items split by |)
#   INCLUDE   the product's include folder
#   SOURCE    planted.cpp
#   OUT       a folder for the objects
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" FLAGS "${FLAGS}")
string(REPLACE "|" ";" NO_CUT "${NO_CUT}")
set(cases "1:format-truncation" "0:")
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
