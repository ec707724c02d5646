# What "cmake --install" puts into an installation, all in one place (included last by the
# top-level build file, once every target exists).
#
# The installed tree keeps bin/, lib/ and etc/ side by side, as the build tree does: the
# programs find the libraries through the run path $ORIGIN/../lib, the libraries find each
# other beside themselves ($ORIGIN), and they read the settings file as ../etc/zpa.conf
# from their own directory. Those three folder names are therefore fixed; the headers and
# the documentation go where GNUInstallDirs puts them.
#
# Operator programs: the launcher (with its POP3 and JDBC names), the location-broker daemon,
# the sample agent zpaagent (a test export, sync, trim or mail from the command line),
# zpahistfix (prints or checks an agent's export-status file "zpaexp.cfg"; writes a history
# test set for a trial export) and attrcat (shows how the attribute catalogue translates
# names). The tests, benchmarks, fuzz harnesses and the static libraries of the build are
# not installed, nor are the scripts in tools/ (build, test and the test fixtures' servers).

# The systemd units name this prefix in ExecStart (see cmake/installunit.cmake); first, so
# that a prefix they cannot name stops the installation before anything is copied.
install(CODE "set(ZPA_UNIT_CHECK_ONLY ON)
include(\"${CMAKE_SOURCE_DIR}/cmake/installunit.cmake\")")

# Shared libraries (each exports only its entry points) and programs.
install(TARGETS xqr zpaxsro1 zpaxcl1 LIBRARY DESTINATION lib)
install(TARGETS zpaxprto xqrlbd zpaagent zpahistfix attrcat RUNTIME DESTINATION bin)
# zpaxprtp and zpaxprtj: symbolic links to zpaxprto, as in the build tree (the program's
# name selects the console server's mode).
foreach(_name zpaxprtp zpaxprtj)
  install(PROGRAMS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${_name} DESTINATION bin)
endforeach()

# For agent authors: the client library's interface, the RPC runtime's interface (an agent
# serves the server's status call-backs with it), and the sample agent's source, which
# builds against these two headers alone.
install(FILES ${CMAKE_SOURCE_DIR}/client/zpaxcl1.h ${CMAKE_SOURCE_DIR}/platform/xqr/xqr.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/tools/zpaagent/main.cpp DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        RENAME zpaagent.cpp)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The settings file holds the default account password: only its owner may read it. An
# installation's own file is kept, so that installing a new build over it does not bring
# the shipped password back.
install(CODE "
if(EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/etc/zpa.conf\")
  message(STATUS \"Keeping: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/etc/zpa.conf (the installation's own settings)\")
else()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/etc\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE FILES \"${CMAKE_SOURCE_DIR}/etc/zpa.conf\")
endif()")
# Templates of the ODBC drivers and warehouse data sources, to be copied and filled in.
install(FILES ${CMAKE_SOURCE_DIR}/etc/odbcinst.ini ${CMAKE_SOURCE_DIR}/etc/odbc-sqlite.ini
              ${CMAKE_SOURCE_DIR}/etc/odbc-postgresql.ini
        DESTINATION etc)

# The systemd units of the broker daemon and the export server.
foreach(_unit xqrlbd zpaxprto)
  install(CODE "set(ZPA_UNIT_CHECK_ONLY OFF)
set(ZPA_UNIT_SOURCE \"${CMAKE_SOURCE_DIR}/etc/${_unit}.service\")
include(\"${CMAKE_SOURCE_DIR}/cmake/installunit.cmake\")")
endforeach()
