# cmake --install [--prefix DIR]: pdxtool, the engine for programs of others
# to build against, and the engine module pdxtool's renumbering loads.
#
#   bin/pdxtool
#   include/renumero/pdx/*.h              the engine's public headers (engine.h first)
#   lib/libpdx_engine.a, lib/libpdx_text.a
#   lib/pkgconfig/renumero-pdx.pc         pkg-config --cflags --libs renumero-pdx
#   lib/renumero/libpdxengine.so          the module (pdxtool renumber finds it there)
#
# (lib/ is the platform's library folder, GNUInstallDirs.) The pkg-config file
# finds the prefix from its own place, so a tree installed with --prefix or
# DESTDIR, or moved later, still builds.
if(RENUMERO_SANITIZE OR RENUMERO_FUZZ)
  return()
endif()

install(TARGETS pdxtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS pdx_engine pdx_text ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/engine/include/pdx DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/renumero
        FILES_MATCHING PATTERN "*.h")
if(WIN32)
  install(TARGETS pdxengine LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS pdxguard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(TARGETS pdxengine LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/renumero)
endif()

# The .pc file's paths, relative to its own folder where the install folders
# are relative to the prefix.
set(RENUMERO_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${RENUMERO_PC_DIR}")
  set(RENUMERO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH RENUMERO_PC_UP /prefix/${RENUMERO_PC_DIR} /prefix)
  set(RENUMERO_PC_PREFIX "\${pcfiledir}/${RENUMERO_PC_UP}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(RENUMERO_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(RENUMERO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# What the engine itself needs from the system: threads (the journal's
# flusher, the lock watcher).
if(WIN32)
  set(RENUMERO_PC_SYSTEM_LIBS "")
else()
  set(RENUMERO_PC_SYSTEM_LIBS "-pthread")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/renumero-pdx.pc.in ${CMAKE_BINARY_DIR}/generated/renumero-pdx.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/renumero-pdx.pc DESTINATION ${RENUMERO_PC_DIR})
