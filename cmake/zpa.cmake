# Helpers shared by the directory build files.

# zpa_glob_sources(<var> <dir>): every .cpp/.c file directly in <dir>.
function(zpa_glob_sources var dir)
  file(GLOB _src CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set(${var} ${_src} PARENT_SCOPE)
endfunction()

# Time limits of the tests, in seconds. A test case that waits for a lock or a thread that
# never answers fails within ZPA_TEST_TIMEOUT instead of stalling the run; a case that
# needs longer sets its own TIMEOUT. A whole test binary (every case in one process, see
# zpa_whole_binary_test) gets ZPA_WHOLE_TEST_TIMEOUT.
set(ZPA_TEST_TIMEOUT 30 CACHE STRING "Time limit of one test case, in seconds")
set(ZPA_WHOLE_TEST_TIMEOUT 600 CACHE STRING "Time limit of a whole test binary, in seconds")
# A case against a live database may wait up to 20 s for the server to drop a session. In a
# sanitizer build a wide export to SQLite spends its time mapping and unmapping memory in
# the sanitizer's allocator (tens of thousands of each) and runs a hundred times slower
# than in a normal build: those cases get three times as long there.
if(ZPA_SANITIZE)
  set(ZPA_LIVE_TEST_TIMEOUT 180)
else()
  set(ZPA_LIVE_TEST_TIMEOUT 60)
endif()

# What every test process finds in its environment.
set(ZPA_TEST_ENVIRONMENT "ZPA_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "ZPA_BINARY_DIR=${CMAKE_BINARY_DIR}")

# zpa_whole_binary_test(<target> [PROPERTIES ...]): the test "whole:<target>" runs the
# binary once with all its cases in one process, so that no case passes only because
# ctest gives it a fresh process (state left by one case must not break another, and
# init/term cycles must work one after another as in a long-running process).
#
# WHOLE_EXCLUDE names cases the whole run leaves out because they still depend on a fresh
# process; each such case still runs in a process of its own. The list is a debt: every
# entry names its owner's cases to be made whole-run safe.
function(zpa_whole_binary_test target)
  cmake_parse_arguments(W "" "" "PROPERTIES;WHOLE_EXCLUDE" ${ARGN})
  set(_env ${ZPA_TEST_ENVIRONMENT})
  if(ZPA_SANITIZE MATCHES "thread")
    # A std::mutex tells ThreadSanitizer nothing when it is destroyed, so two mutexes of
    # different cases that reuse one address look like one mutex, and the lock-order check
    # reports cycles between unrelated cases. Every case runs with the check in its own
    # process; the whole run leaves it out.
    list(APPEND _env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:detect_deadlocks=0")
  endif()
  set(_filter)
  if(W_WHOLE_EXCLUDE)
    list(JOIN W_WHOLE_EXCLUDE ":" _excluded)
    set(_filter "--gtest_filter=-${_excluded}")
  endif()
  add_test(NAME whole:${target} COMMAND ${target} --gtest_brief=1 ${_filter}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(whole:${target} PROPERTIES
    TIMEOUT ${ZPA_WHOLE_TEST_TIMEOUT}
    ENVIRONMENT "${_env}"
    ${W_PROPERTIES})
endfunction()

# zpa_test_dir(NAME <name> [LIBS ...] [PROPERTIES ...] [WHOLE_EXCLUDE ...]): one GoogleTest
# executable from every *_test.cpp in the current source directory. Each test case runs as
# its own ctest process (with the time limit ZPA_TEST_TIMEOUT), and the whole binary runs
# once more in one process (see zpa_whole_binary_test); PROPERTIES are set on both.
#
# Tests that start the export server take its well-known port when it is free, and one
# case holds that port on purpose: such directories pass
# PROPERTIES RESOURCE_LOCK export_wellknown_port, so that ctest runs them one at a time.
function(zpa_test_dir)
  cmake_parse_arguments(T "" "NAME" "LIBS;PROPERTIES;WHOLE_EXCLUDE" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _src)
    return()
  endif()
  add_executable(${T_NAME} ${_src})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ZPA_TEST_TIMEOUT}
               ENVIRONMENT "ZPA_SOURCE_DIR=${CMAKE_SOURCE_DIR}\\;ZPA_BINARY_DIR=${CMAKE_BINARY_DIR}"
               ${T_PROPERTIES})
  zpa_whole_binary_test(${T_NAME} PROPERTIES ${T_PROPERTIES} WHOLE_EXCLUDE ${T_WHOLE_EXCLUDE})
endfunction()

# zpa_export_map(<target> <map file>): a shared library exports only what the version
# script names and binds its own symbols first, so two libraries in one process keep
# separate singletons.
# With clang's sanitizers the runtime lives in the executable, so a library leaves its
# symbols undefined there.
function(zpa_export_map target map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,-Bsymbolic -Wl,-z,nodelete)
  if(NOT (ZPA_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()

# zpa_link_rpc_runtime(<target>): the shared library links libxqr.so, the one RPC runtime
# of the process, even before it calls it, and finds it beside itself in lib/.
function(zpa_link_rpc_runtime target)
  target_link_libraries(${target} PRIVATE xqr)
  target_link_options(${target} PRIVATE "LINKER:--no-as-needed")
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "\$ORIGIN")
endfunction()

# zpa_sanitizer_defaults(): in a sanitizer build, every program and test program gets the
# sanitizers' default suppressions (cmake/sanitizerdefaults.cpp), so a test's child
# processes judge as the test does, and keeps the ODBC installer library loaded. A driver
# loads and unloads that library on its own: unloaded, its caches start over on the next
# load and a report from its code names no module that a suppression could match.
# Called once, after every directory is added.
function(zpa_sanitizer_defaults)
  if(NOT ZPA_SANITIZE)
    return()
  endif()
  add_library(zpa_sanitizer_defaults OBJECT ${CMAKE_SOURCE_DIR}/cmake/sanitizerdefaults.cpp)
  find_library(ZPA_ODBCINST_LIBRARY NAMES odbcinst REQUIRED)
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target ${_targets})
      get_target_property(_type ${_target} TYPE)
      if(_type STREQUAL "EXECUTABLE")
        target_link_libraries(${_target} PRIVATE zpa_sanitizer_defaults -Wl,--push-state,--no-as-needed
                                                 ${ZPA_ODBCINST_LIBRARY} -Wl,--pop-state)
      endif()
    endforeach()
  endwhile()
endfunction()
