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
include_guard(GLOBAL)

function(qrx_target_edges_of dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(text "")
  foreach(t IN LISTS targets)
    get_target_property(folder ${t} SOURCE_DIR)
    string(APPEND text "T\t${t}\t${folder}\n")
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES LINK_OPTIONS INTERFACE_LINK_OPTIONS)
      get_target_property(items ${t} ${prop})
      if(items)
        foreach(item IN LISTS items)
          string(APPEND text "L\t${t}\t${item}\n")
        endforeach()
      endif()
    endforeach()
    get_target_property(sources ${t} SOURCES)
    if(sources)
      foreach(source IN LISTS sources)
        string(APPEND text "S\t${t}\t${source}\n")
      endforeach()
    endif()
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
  file(WRITE ${CMAKE_BINARY_DIR}/layer_edges/targets.txt "${text}")
endfunction()

# Deferred to the end of the top folder, when every target has its links.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL qrx_write_target_edges)
