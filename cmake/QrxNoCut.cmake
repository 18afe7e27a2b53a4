# Nothing cut to fit, checked by the compiler: the product's sources (not
# tests, benchmarks, fuzz drivers or examples) compile with GCC's warnings
# for a formatted or string copy that may not fit its buffer, as errors, and
# with an ignored result of a [[nodiscard]] bounded copy as an error. The
# flags are kept in QRX_NO_CUT_FLAGS, so that a test can compile a planted
# file with exactly what the product gets (tests/nocut). GCC finds a
# formatted copy that may not fit (snprintf whose result is dropped) at every
# optimisation level, Debug and the sanitizer builds included; a string
# copy's truncation (strncpy) only in optimised builds.
include_guard(GLOBAL)

set(QRX_NO_CUT_FLAGS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QRX_NO_CUT_FLAGS
       -Wformat-truncation=2 -Werror=format-truncation
       -Wformat-overflow=2 -Werror=format-overflow
       -Wstringop-truncation -Werror=stringop-truncation
       -Wstringop-overflow -Werror=stringop-overflow
       -Werror=unused-result)
endif()

# True in `out` when a target's folder, read inside the source root, is not
# product code: the same rule as the product's clang-tidy (tidy-product.sh).
function(qrx_not_product folder out)
  file(RELATIVE_PATH inside ${CMAKE_SOURCE_DIR} ${folder})
  if("/${inside}/" MATCHES "/(tests|bench|fuzz|examples)/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(qrx_no_cut_of dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(testonly ${t} QRX_TEST_ONLY)
    get_target_property(folder ${t} SOURCE_DIR)
    qrx_not_product(${folder} outside)
    if(testonly OR outside OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    target_compile_options(${t} PRIVATE ${QRX_NO_CUT_FLAGS})
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    qrx_no_cut_of(${child})
  endforeach()
endfunction()

function(qrx_apply_no_cut)
  if(QRX_NO_CUT_FLAGS)
    qrx_no_cut_of(${CMAKE_SOURCE_DIR})
  endif()
endfunction()

# Deferred to the end of the top folder, when every target exists.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qrx_apply_no_cut)
