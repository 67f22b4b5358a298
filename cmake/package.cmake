# The Debian package, korvu-server_<version>_amd64.deb (bash scripts/package builds it):
# the server and its tools, the game files, the page, a default configuration under
# /etc/korvu (a conffile) and the systemd unit.
#
# The server finds everything from its working directory, as it does in a source tree
# (../../conf, ../../config/korvu, ../../web/dist), so the package keeps that shape under
# /usr/lib/korvu and the unit runs it from /usr/lib/korvu/server/bin:
#   /usr/lib/korvu/server/bin/    korvu-server, korvu-audit, korvu-par, korvu-sim
#   /usr/lib/korvu/conf           a link to ../../../etc/korvu (relative: an extracted tree
#                                 reads its own etc/korvu, which the package test relies on)
#   /usr/lib/korvu/config/korvu/  the game files
#   /usr/lib/korvu/web/dist/      the page (node web/build.mjs must have built it)
#   /usr/sbin/korvu-server        runs the server from that folder (korvu-server --check)
#   /usr/bin/korvu-{audit,par,sim} links to the tools
# Nothing here changes how a source build runs: these rules act only at install time.

set(KORVU_HOME usr/lib/korvu)
set(KORVU_PAGE ${PROJECT_SOURCE_DIR}/web/dist)
set(KORVU_DEBIAN ${PROJECT_SOURCE_DIR}/deploy/debian)

install(TARGETS korvu-server korvu-audit korvu-par korvu-sim RUNTIME DESTINATION ${KORVU_HOME}/server/bin)
# The debug information stays (logged stack traces name functions, files and lines), with
# its sections compressed: the binaries shrink to about 40% and still resolve.
install(CODE "
  foreach(tool korvu-server korvu-audit korvu-par korvu-sim)
    execute_process(COMMAND ${CMAKE_OBJCOPY} --compress-debug-sections=zlib
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KORVU_HOME}/server/bin/\${tool}\"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"objcopy could not compress the debug sections of \${tool}\")
    endif()
  endforeach()")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/config/korvu/ DESTINATION ${KORVU_HOME}/config/korvu
        FILES_MATCHING PATTERN "*.json")
install(CODE "
  if(NOT EXISTS \"${KORVU_PAGE}/index.html\")
    message(FATAL_ERROR \"the page is not built: run node web/build.mjs first\")
  endif()")
install(DIRECTORY ${KORVU_PAGE}/ DESTINATION ${KORVU_HOME}/web/dist)

# The packaged configuration is the bundled one with the log file and the audit journal
# switched on, in the directories systemd makes for the service (LogsDirectory,
# StateDirectory). Every other setting, and every comment, is conf/server.yml's.
file(READ ${PROJECT_SOURCE_DIR}/conf/server.yml korvu_yml)
foreach(edit
    "    Enable: false\n    Filename: ../../logs/korvu.log|    Enable: true\n    Filename: /var/log/korvu/korvu.log"
    "    File: \"\"\n|    File: /var/lib/korvu/audit.jsonl\n")
  string(REPLACE "|" ";" pair "${edit}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  string(FIND "${korvu_yml}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "conf/server.yml no longer holds \"${from}\": update cmake/package.cmake")
  endif()
  string(REPLACE "${from}" "${to}" korvu_yml "${korvu_yml}")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/package/server.yml "${korvu_yml}")
install(FILES ${CMAKE_BINARY_DIR}/package/server.yml DESTINATION etc/korvu PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Links, made in the build tree and installed as links.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package/links)
file(CREATE_LINK ../../../etc/korvu ${CMAKE_BINARY_DIR}/package/links/conf SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/package/links/conf DESTINATION ${KORVU_HOME})
foreach(tool korvu-audit korvu-par korvu-sim)
  file(CREATE_LINK ../lib/korvu/server/bin/${tool} ${CMAKE_BINARY_DIR}/package/links/${tool} SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/package/links/${tool} DESTINATION usr/bin)
endforeach()
install(PROGRAMS ${KORVU_DEBIAN}/korvu-server DESTINATION usr/sbin)

install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/korvu-server.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION usr/share/doc/korvu-server)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/README.md DESTINATION usr/share/doc/korvu-server RENAME package.md)
install(FILES ${PROJECT_SOURCE_DIR}/src/audit/README.md DESTINATION usr/share/doc/korvu-server RENAME audit.md)
install(FILES ${PROJECT_SOURCE_DIR}/src/player/README.md DESTINATION usr/share/doc/korvu-server RENAME sessions.md)
install(FILES ${PROJECT_SOURCE_DIR}/config/korvu/README.md DESTINATION usr/share/doc/korvu-server RENAME game-files.md)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/deploy/nginx ${PROJECT_SOURCE_DIR}/deploy/prometheus
        DESTINATION usr/share/doc/korvu-server/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvu-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KORVU maintainers <korvu@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "KORVU video-slot game server")
set(CPACK_PACKAGE_DESCRIPTION "A stand-alone HTTP/1.1 server for the video slot KORVU, with its browser page,\n\
its tools (korvu-audit, korvu-par, korvu-sim) and a hardened systemd unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The runtime libraries, as dpkg-shlibdeps finds them from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "redis-server, nginx")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${KORVU_DEBIAN}/conffiles ${KORVU_DEBIAN}/postinst ${KORVU_DEBIAN}/prerm ${KORVU_DEBIAN}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
