# The programs, the install rules and the Debian packages. Three components:
#   server: zarnexd, zarnexd-supervise (beside it, where zarnexd looks for it), the systemd unit, the
#           sysusers.d and tmpfiles.d entries, the sample configuration, the server's manual;
#   ctl:    zarnexctl and its manual, a package of its own that the other two recommend;
#   client: zarnex-client, zarnex-set-password and their data (share/zarnex: templates, help book).
# Packages are built with `cpack -G DEB` from a build configured with -DCMAKE_INSTALL_PREFIX=/usr
# (tests/package/check-packages.sh does that as the README says it).
include(GNUInstallDirs)

# Every program in one folder of the build tree, bin/, so one PATH entry finds them all (zarnexd finds
# zarnexd-supervise beside itself there too; the client finds its data in bin/../share/zarnex).
set(ZARNEX_PROGRAMS zarnexd zarnexd-supervise zarnexctl zarnex-client zarnex-set-password)
foreach(program ${ZARNEX_PROGRAMS})
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  endif()
endforeach()

# A build without a build type is optimised, and every build outside the sanitizer one is hardened as
# Debian builds its packages (fortified functions, stack protector, read-only relocations bound at start),
# so `cpack` of a plain build makes packages fit to ship.
option(ZARNEX_HARDEN "Build with Debian's hardening flags" ON)
if(NOT ZARNEX_SANITIZE AND NOT ZARNEX_FUZZ)
  target_compile_options(zarnex_flags INTERFACE $<$<CONFIG:>:-O2 -g>)
  if(ZARNEX_HARDEN)
    # Fortification needs the optimiser: not in a Debug build.
    target_compile_definitions(zarnex_flags INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    target_compile_options(zarnex_flags INTERFACE -fstack-protector-strong -fstack-clash-protection
                           -fcf-protection -Wformat -Werror=format-security)
    target_link_options(zarnex_flags INTERFACE -Wl,-z,relro -Wl,-z,now)
  endif()
endif()

set(ZARNEX_PACKAGE_MAINTAINER "Zarnex maintainers <maintainers@users.noreply.c-seed-07943c2f.example>"
    CACHE STRING "Maintainer field of the Debian packages")
# systemd's own folders sit under /usr/lib whatever the architecture's library folder is.
set(ZARNEX_SYSTEMD_UNITDIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" CACHE PATH "Where the systemd unit goes")
set(ZARNEX_SYSUSERSDIR "${CMAKE_INSTALL_PREFIX}/lib/sysusers.d" CACHE PATH "Where the sysusers.d entry goes")
set(ZARNEX_TMPFILESDIR "${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d" CACHE PATH "Where the tmpfiles.d entry goes")
# The service's configuration lives in /etc whatever the prefix, as a Debian conffile.
set(ZARNEX_CONFDIR "/etc/zarnex" CACHE PATH "Where the server's configuration goes")
# The service's data folder: the unit's StateDirectory=zarnexd.
set(ZARNEX_STATEDIR "/var/lib/zarnexd")

set(ZARNEX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/share/packaging)
set(ZARNEX_GENERATED_DIR ${PROJECT_BINARY_DIR}/packaging)

# Debian wants each package's changelog compressed without a time stamp in its header.
function(zarnex_gzip_file source destination)
  configure_file(${source} ${destination}.plain @ONLY)
  execute_process(COMMAND gzip -9 -n -c ${destination}.plain OUTPUT_FILE ${destination} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# /usr/share/doc/<package>: copyright and changelog, as lintian asks of every package.
function(zarnex_install_package_docs component package)
  set(ZARNEX_PACKAGE ${package})
  zarnex_gzip_file(${ZARNEX_PACKAGING_DIR}/changelog ${ZARNEX_GENERATED_DIR}/${package}/changelog.gz)
  install(FILES ${ZARNEX_PACKAGING_DIR}/copyright ${ZARNEX_GENERATED_DIR}/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

set(ZARNEX_MAN_PAGES)
if(TARGET zarnexd)
  install(TARGETS zarnexd zarnexd-supervise RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  list(APPEND ZARNEX_MAN_PAGES server zarnexd.1 server zarnexd-supervise.1)

  foreach(file zarnexd.service zarnexd.sysusers zarnexd.tmpfiles)
    configure_file(share/server/${file} ${ZARNEX_GENERATED_DIR}/${file} @ONLY)
  endforeach()
  install(FILES ${ZARNEX_GENERATED_DIR}/zarnexd.service DESTINATION ${ZARNEX_SYSTEMD_UNITDIR} COMPONENT server)
  install(FILES ${ZARNEX_GENERATED_DIR}/zarnexd.sysusers DESTINATION ${ZARNEX_SYSUSERSDIR} RENAME zarnexd.conf
          COMPONENT server)
  install(FILES ${ZARNEX_GENERATED_DIR}/zarnexd.tmpfiles DESTINATION ${ZARNEX_TMPFILESDIR} RENAME zarnexd.conf
          COMPONENT server)
  # The configuration may hold the mail relay's password: root writes it, the service's group reads it
  # (the package's postinst gives it to that group once the group exists).
  install(FILES share/server/zarnexd.conf DESTINATION ${ZARNEX_CONFDIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT server)
  install(FILES server/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zarnexd COMPONENT server)
  zarnex_install_package_docs(server zarnexd)
  install(FILES ${ZARNEX_PACKAGING_DIR}/server.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME zarnexd COMPONENT server)
endif()

if(TARGET zarnexctl)
  install(TARGETS zarnexctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ctl)
  list(APPEND ZARNEX_MAN_PAGES ctl zarnexctl.1)
  zarnex_install_package_docs(ctl zarnexctl)
endif()

if(TARGET zarnex-set-password)
  install(TARGETS zarnex-set-password RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  list(APPEND ZARNEX_MAN_PAGES client zarnex-set-password.1)
  if(TARGET zarnex-client)
    install(TARGETS zarnex-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
    list(APPEND ZARNEX_MAN_PAGES client zarnex-client.1)
  endif()
  # The client reads these from <bindir>/../share/zarnex.
  install(DIRECTORY share/Template share/help DESTINATION ${CMAKE_INSTALL_DATADIR}/zarnex COMPONENT client)
  zarnex_install_package_docs(client zarnex-client)
endif()

# Manual pages, compressed as Debian keeps them.
while(ZARNEX_MAN_PAGES)
  list(POP_FRONT ZARNEX_MAN_PAGES component page)
  zarnex_gzip_file(${PROJECT_SOURCE_DIR}/share/man/${page} ${ZARNEX_GENERATED_DIR}/man/${page}.gz)
  install(FILES ${ZARNEX_GENERATED_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endwhile()

# Debian packages: zarnexd (server) and zarnex-client, their dependencies found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarnex)
set(CPACK_PACKAGE_VENDOR "Zarnex")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZARNEX_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL)
if(TARGET zarnexd)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()
if(TARGET zarnexctl)
  list(APPEND CPACK_COMPONENTS_ALL ctl)
endif()
if(TARGET zarnex-set-password)
  list(APPEND CPACK_COMPONENTS_ALL client)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zarnex.example/")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME zarnexd)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION admin)
# systemd-sysusers and systemd-tmpfiles make the user and the data folder.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS zarnexctl)
string(CONCAT CPACK_DEBIAN_SERVER_DESCRIPTION
       "Zarnex job scheduler server\n"
       "zarnexd keeps jobs and their runs in SQLite, starts jobs at their scheduled\n"
       "times, runs shell commands and Quor scripts, and serves a REST API over HTTP\n"
       "or HTTPS. It runs as the system service zarnexd.service under its own user.")
set(ZARNEX_SERVER_SCRIPTS)
foreach(script postinst prerm postrm)
  configure_file(${ZARNEX_PACKAGING_DIR}/server.${script} ${ZARNEX_GENERATED_DIR}/server/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                 WORLD_EXECUTE)
  list(APPEND ZARNEX_SERVER_SCRIPTS ${ZARNEX_GENERATED_DIR}/server/${script})
endforeach()
file(WRITE ${ZARNEX_GENERATED_DIR}/server/conffiles "${ZARNEX_CONFDIR}/zarnexd.conf\n")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${ZARNEX_SERVER_SCRIPTS} ${ZARNEX_GENERATED_DIR}/server/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CTL_PACKAGE_NAME zarnexctl)
set(CPACK_DEBIAN_CTL_PACKAGE_SECTION admin)
string(CONCAT CPACK_DEBIAN_CTL_DESCRIPTION
       "Zarnex scheduler command-line client\n"
       "zarnexctl drives a zarnexd job scheduler from a shell or a script: it lists,\n"
       "creates, changes, runs, exports and imports jobs, follows their output, cancels\n"
       "runs and manages API tokens, for one server or several (contexts).")

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME zarnex-client)
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS zarnexctl)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION utils)
# The client's font (platform/ClientFont.h), which its windows' measures are fitted to.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "fonts-liberation2")
string(CONCAT CPACK_DEBIAN_CLIENT_DESCRIPTION
       "Zarnex scheduler desktop client\n"
       "zarnex-client is the operator's window on a Zarnex scheduler: it lists the\n"
       "server's jobs by folder, runs, enables, disables and deletes them, shows their\n"
       "logs, edits their properties, creates jobs from templates and runs shell\n"
       "commands and Quor scripts on the server.")

include(CPack)
