# Writes every target of the build with its folder, the libraries it links
# and the sources it compiles to ${CMAKE_BINARY_DIR}/layer_edges/targets.txt,
# once the whole tree is configured. The layer test (tests/layers) reads it
# to check that link and source edges between the product's folders point
# down. One line per fact, fields split by tabs:
#   T <target> <folder>       the target and the folder that defines it
#   L <target> <item>         an item of LINK_LIBRARIES, INTERFACE_LINK_LIBRARIES,
#                             LINK_OPTIONS or INTERFACE_LINK_OPTIONS (a library
#                             may be linked by a -l option as well)
#   S <target> <source>       a source, as the target lists it
#   I <target> <source>       a source it hands to what links it (INTERFACE_SOURCES)
#   K <target> <type> <0|1>   its type, and whether it is a test, benchmark or
#                             fuzz driver (property QRX_TEST_ONLY, set by qrx_test
#                             and qrx_fuzz_target)
#   O <target> <option>       an item of its COMPILE_OPTIONS (the no-cut check,
#                             tests/nocut, reads them)
#   Y <target> <lang> <0|1> <value>   whether <lang>_CLANG_TIDY is set on it, and to what
#   G <lang> <0|1> <value>    the same for the whole build (CMAKE_<lang>_CLANG_TIDY)
include_guard(GLOBAL)

# Appends to `text` a line "<tag> <target> <item>" for each item of the
# target's property `prop` (a macro, so that `text` is the caller's).
macro(_qrx_edge_lines tag t prop)
  get_target_property(_qrx_items ${t} ${prop})
  if(_qrx_items)
    foreach(_qrx_item IN LISTS _qrx_items)
      string(APPEND text "${tag}\t${t}\t${_qrx_item}\n")
    endforeach()
  endif()
endmacro()

function(qrx_target_edges_of dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(text "")
  foreach(t IN LISTS targets)
    get_target_property(folder ${t} SOURCE_DIR)
    string(APPEND text "T\t${t}\t${folder}\n")
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES LINK_OPTIONS INTERFACE_LINK_OPTIONS)
      _qrx_edge_lines(L ${t} ${prop})
    endforeach()
    _qrx_edge_lines(S ${t} SOURCES)
    _qrx_edge_lines(I ${t} INTERFACE_SOURCES)
    _qrx_edge_lines(O ${t} COMPILE_OPTIONS)
    get_target_property(type ${t} TYPE)
    get_target_property(testonly ${t} QRX_TEST_ONLY)
    if(testonly)
      set(testonly 1)
    else()
      set(testonly 0)
    endif()
    string(APPEND text "K\t${t}\t${type}\t${testonly}\n")
    foreach(lang CXX C)
      get_property(isset TARGET ${t} PROPERTY ${lang}_CLANG_TIDY SET)
      get_property(value TARGET ${t} PROPERTY ${lang}_CLANG_TIDY)
      if(isset)
        set(isset 1)
      else()
        set(isset 0)
      endif()
      string(APPEND text "Y\t${t}\t${lang}\t${isset}\t${value}\n")
    endforeach()
  endforeach()
  set_property(GLOBAL APPEND_STRING PROPERTY QRX_TARGET_EDGES "${text}")
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    qrx_target_edges_of(${child})
  endforeach()
endfunction()

function(qrx_write_target_edges)
  set_property(GLOBAL PROPERTY QRX_TARGET_EDGES "")
  qrx_target_edges_of(${CMAKE_SOURCE_DIR})
  get_property(text GLOBAL PROPERTY QRX_TARGET_EDGES)
  foreach(lang CXX C)
    if(DEFINED CMAKE_${lang}_CLANG_TIDY)
      string(APPEND text "G\t${lang}\t1\t${CMAKE_${lang}_CLANG_TIDY}\n")
    else()
      string(APPEND text "G\t${lang}\t0\t\n")
    endif()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layer_edges/targets.txt "${text}")
endfunction()

# Deferred to the end of the top folder, when every target has its links.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qrx_write_target_edges)
