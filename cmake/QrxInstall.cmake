# What `cmake --install` places: the user programs in bin/, the libraries
# they link or load in lib/ (with the string bundle), and the example home in
# share/qrx/. Installed files find each other through RUNPATH ($ORIGIN), so
# an installation can be moved or placed under any prefix.
# `cmake --build <build> --target programs` builds just these.
set(QRX_PROGRAMS launcher qslwrite qtsmaker kxqmd kxadm t4emailproc)
set(QRX_LIBRARIES
  clntsh coreapi dbutil enclib kxic_r kxm_r marnok pemrik qresname qrixicu qrixpi
  qrixxmlparser qrxxmlstart t4aq t4db t4email t4file t4kxs t4kxsc t4sockt tavradp tavradp10g
  tavradpt tavrrmgr tavrsocks tavrssl)

# The build tree has the same bin/ and lib/ as an installation, so these
# files are linked with their installed RUNPATH from the start. A build
# RUNPATH that the install step rewrites would be padded with a trailing
# ':' to make room, and an empty entry sends the loader to the current
# folder for every library (libc included): whoever may write the folder a
# program is started from would have their code run.
set(installed)
foreach(target IN LISTS QRX_PROGRAMS)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib" BUILD_WITH_INSTALL_RPATH ON)
    list(APPEND installed ${target})
  endif()
endforeach()
foreach(target IN LISTS QRX_LIBRARIES)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
    list(APPEND installed ${target})
  endif()
endforeach()

install(TARGETS ${installed}
  RUNTIME DESTINATION bin
  LIBRARY DESTINATION lib)
install(DIRECTORY ${CMAKE_BINARY_DIR}/lib/qrixres DESTINATION lib)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/home/ DESTINATION share/qrx/examples/home)
install(DIRECTORY ${CMAKE_BINARY_DIR}/examples/home/ DESTINATION share/qrx/examples/home)
# The schema of XML query files, to copy to <home>/src/ (or /etc/src/) for a
# home not made from the example.
install(FILES ${CMAKE_SOURCE_DIR}/platform/qdq/qdq.xsd DESTINATION share/qrx)

add_custom_target(programs DEPENDS ${installed})
foreach(extra qrixres_bundle example_home example_schema)
  if(TARGET ${extra})
    add_dependencies(programs ${extra})
  endif()
endforeach()

# The example systemd unit, written at install time so that its ExecStart
# names the launcher under the prefix the files really go to (`--prefix`
# is only known then). DESTDIR, for packaging, is added by file(INSTALL).
set(QRX_SERVICE_TEMPLATE ${CMAKE_SOURCE_DIR}/examples/qrx-launcher.service.in)
set(QRX_SERVICE_STAGED ${CMAKE_BINARY_DIR}/examples/installed/qrx-launcher.service)
install(CODE "
  set(QRX_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${QRX_SERVICE_TEMPLATE}\" \"${QRX_SERVICE_STAGED}\" @ONLY)
  file(INSTALL \"${QRX_SERVICE_STAGED}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/share/qrx/examples\")
")
