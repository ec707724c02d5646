# Run by "cmake --install" (see cmake/install.cmake), in the scope of the install script.
#
# Installs the systemd unit ZPA_UNIT_SOURCE into lib/systemd/system of the installation,
# with its ExecStart naming the program in this installation's bin/: the repository's units
# name /opt/zpa/bin/, the default prefix. The prefix is the one of the install run
# (cmake --install --prefix), without DESTDIR, which only stages the files.
# With ZPA_UNIT_CHECK_ONLY set, only checks that a unit can name the prefix.

string(REGEX REPLACE "/+$" "" _zpa_prefix "${CMAKE_INSTALL_PREFIX}")
# A unit's command line has its own quoting and "%" specifiers: a blank needs quotes and
# "%" doubling; other characters that need escaping are not taken.
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}" OR NOT _zpa_prefix MATCHES "^[-A-Za-z0-9/._+:@,~% ]*$")
  message(FATAL_ERROR "The systemd units cannot name a program under the prefix \"${CMAKE_INSTALL_PREFIX}\": "
                      "give an absolute prefix of letters, digits, blanks and / . _ - + : @ , ~ %")
endif()
if(ZPA_UNIT_CHECK_ONLY)
  return()
endif()

string(REPLACE "%" "%%" _zpa_bin "${_zpa_prefix}/bin/")
set(_zpa_quote "")
if(_zpa_bin MATCHES " ")
  set(_zpa_quote "\"")
endif()

get_filename_component(_zpa_unit "${ZPA_UNIT_SOURCE}" NAME)
file(READ "${ZPA_UNIT_SOURCE}" _zpa_text)
string(REGEX MATCHALL "\nExecStart=[^\n]*" _zpa_lines "${_zpa_text}")
list(LENGTH _zpa_lines _zpa_count)
if(NOT _zpa_count EQUAL 1 OR NOT _zpa_lines MATCHES "^\nExecStart=/opt/zpa/bin/[^ \n]")
  message(FATAL_ERROR "${ZPA_UNIT_SOURCE}: expected one line \"ExecStart=/opt/zpa/bin/<program> ...\"")
endif()
string(REGEX REPLACE "\nExecStart=/opt/zpa/bin/([^ \n]+)" "\nExecStart=${_zpa_quote}${_zpa_bin}\\1${_zpa_quote}"
                     _zpa_text "${_zpa_text}")

# Written in place rather than through a temporary file, which another user of the machine
# could replace while an administrator installs.
set(_zpa_dir "$ENV{DESTDIR}${_zpa_prefix}/lib/systemd/system")
message(STATUS "Installing: ${_zpa_dir}/${_zpa_unit}")
file(MAKE_DIRECTORY "${_zpa_dir}")
file(WRITE "${_zpa_dir}/${_zpa_unit}" "${_zpa_text}")
file(CHMOD "${_zpa_dir}/${_zpa_unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The install manifest lists files without DESTDIR, as file(INSTALL) records them.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_zpa_prefix}/lib/systemd/system/${_zpa_unit}")
