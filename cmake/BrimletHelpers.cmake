# brimlet_library(<name> SOURCES ... [DEPS ...] [PCH asio json])
#   One static library per subsystem folder, named brimlet_<name>. PCH lists the heavy headers (asio, json)
#   precompiled for this target; they must stay out of the library's public headers.
function(brimlet_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(brimlet_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(brimlet_${name} PUBLIC brimlet_flags ${ARG_DEPS})
  # Libraries that need each other are repeated on the link line; a unity batch pulls in more of a library at once,
  # which can take one more pass through such a cycle than the default two.
  set_target_properties(brimlet_${name} PROPERTIES LINK_INTERFACE_MULTIPLICITY 4)
  brimlet_pch(brimlet_${name} ${ARG_PCH})
  set_property(GLOBAL APPEND PROPERTY BRIMLET_LIBRARIES brimlet_${name})
endfunction()

# brimlet_add_subfolder_libraries(): every sub-folder of the current source folder that has a CMakeLists.txt is
#   its own library, picked up without editing the parent (src/mail/imap_client, src/account/autodiscover, ...).
function(brimlet_add_subfolder_libraries)
  file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# One precompiled header of asio and json for the whole build. Every target that asks for either reuses it:
# a PCH with debug info is ~150 MB, and one per target filled the disk of small build machines.
# Written only when missing or different: a new time on it at every configure rebuilt the header and every unit.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/brimlet_pch_holder.cpp CONTENT "// Owns the shared precompiled header.\n")
add_library(brimlet_pch_holder STATIC ${CMAKE_BINARY_DIR}/brimlet_pch_holder.cpp)
target_link_libraries(brimlet_pch_holder PRIVATE brimlet_flags asio nlohmann_json::nlohmann_json)
# The JSON types are instantiated once, in brimlet_json_instances, which every target of the header links to.
set(BRIMLET_PCH_JSON_EXTERN ${CMAKE_SOURCE_DIR}/cmake/pch/json_extern.h)
target_precompile_headers(brimlet_pch_holder PRIVATE
  <asio.hpp> <asio/experimental/awaitable_operators.hpp> <nlohmann/json.hpp> ${BRIMLET_PCH_JSON_EXTERN})
add_library(brimlet_json_instances STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/json_instances.cpp)
target_link_libraries(brimlet_json_instances PRIVATE nlohmann_json::nlohmann_json)

# brimlet_test_code(<target> [GTEST]): the target is test or benchmark code, not the program. In the sanitizer build
# its own sources are not compiled for AddressSanitizer (undefined behaviour is still checked): the libraries and the
# program it drives keep every check, and a test unit compiles in two thirds of the time. It takes a precompiled
# header built with the same flags; GTEST: one that holds GoogleTest and GoogleMock too (every batch of test sources
# includes them, 2.4 s a batch to parse). Each is built only for the targets that take it (the plain one serves the
# benchmarks, which CI's build leaves out).
if(BRIMLET_SANITIZE)
  foreach(kind plain gtest)
    set(holder brimlet_pch_holder_test_${kind})
    add_library(${holder} STATIC EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/brimlet_pch_holder.cpp)
    target_link_libraries(${holder} PRIVATE brimlet_flags asio nlohmann_json::nlohmann_json)
    target_compile_options(${holder} PRIVATE -fno-sanitize=address)
    target_compile_definitions(${holder} PRIVATE BRIMLET_SANITIZED_PROGRAM)
    set(headers <asio.hpp> <asio/experimental/awaitable_operators.hpp> <nlohmann/json.hpp> ${BRIMLET_PCH_JSON_EXTERN})
    if(kind STREQUAL "gtest" AND TARGET GTest::gmock)
      target_link_libraries(${holder} PRIVATE GTest::gtest GTest::gmock)
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${holder} PRIVATE ${headers})
  endforeach()
endif()
# Test code asks BRIMLET_SANITIZED_PROGRAM, not the compiler's own macro, whether the code it drives is sanitized.
function(brimlet_test_code target)
  cmake_parse_arguments(ARG "GTEST" "" "" ${ARGN})
  if(ARG_GTEST)
    set_target_properties(${target} PROPERTIES BRIMLET_TEST_CODE gtest)
  else()
    set_target_properties(${target} PROPERTIES BRIMLET_TEST_CODE plain)
  endif()
  if(BRIMLET_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=address)
    target_compile_definitions(${target} PRIVATE BRIMLET_SANITIZED_PROGRAM)
  endif()
endfunction()

# brimlet_pch(<target> [asio] [json]): the heavy libraries a target uses, with the shared precompiled header.
function(brimlet_pch target)
  set(wants_pch OFF)
  foreach(item IN LISTS ARGN)
    if(item STREQUAL "asio")
      target_link_libraries(${target} PRIVATE asio)
      set(wants_pch ON)
    elseif(item STREQUAL "json")
      target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
      set(wants_pch ON)
    endif()
  endforeach()
  if(wants_pch)
    # The shared header includes both libraries, so a target asking for one needs the other's include path too.
    target_link_libraries(${target} PRIVATE asio nlohmann_json::nlohmann_json brimlet_json_instances)
    get_target_property(test_code ${target} BRIMLET_TEST_CODE)
    if(test_code AND TARGET brimlet_pch_holder_test_${test_code})
      target_precompile_headers(${target} REUSE_FROM brimlet_pch_holder_test_${test_code})
    else()
      target_precompile_headers(${target} REUSE_FROM brimlet_pch_holder)
    endif()
  endif()
endfunction()

# brimlet_test(<name> SOURCES ... [DEPS ...] [LABELS unit|integration|slow] [TIMEOUT s] [PCH asio json] [PEERS] [SERIAL]
#              [NO_LEAK_CHECK] [ALONE])
#   The GoogleTest sources of one test, compiled as the object library test_<name> (so a folder's CMakeLists.txt may
#   still add definitions, libraries and dependencies to test_<name>); every test in them is registered with CTest
#   under the labels given.
#   PEERS: the tests talk to the loopback mail servers (the mail_peers fixture starts them first); they find
#   the servers' env files in the folder named by BRIMLET_PEERS_DIR.
#   SERIAL: the test's cases share fixed resources (ports, servers) and never run at the same time.
#   NO_LEAK_CHECK: the sanitizer build still checks memory errors but not leaks (say why where it is used).
#   ALONE: the tests time the program against the wall clock, so they run with no other test beside them.
#
#   Linking dominated the build when every test was its own executable, so the tests of one folder that share the
#   same CTest properties (labels, timeout, PEERS, NO_LEAK_CHECK) are linked into one executable named after the
#   folder: tests/unit/mail -> unit_mail, tests/integration/mail -> integration_mail, with a suffix for each
#   property that differs from a plain test (unit_mail_idle_noleak, integration_mail_peers, ...). A SERIAL test keeps
#   an executable of its own (<folder>_<name>), so its lock holds only its own cases, as before. CTest still runs
#   every case in a process of its own, so grouping changes no test's outcome (except in CI's build, whose unit
#   tests of the usual limit run a suite per process: BrimletSuiteTests.cmake says why).
#   CI's build (BRIMLET_UNITY) links the very same executables as every other build, so a test or a library that
#   leaves out a library it needs fails to link in CI as it does on a developer's machine.
set(BRIMLET_PEERS_DIR ${CMAKE_BINARY_DIR}/peers)
function(brimlet_test name)
  cmake_parse_arguments(ARG "PEERS;SERIAL;NO_LEAK_CHECK;ALONE" "TIMEOUT" "SOURCES;DEPS;LABELS;PCH" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "brimlet_test(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^[a-z]+" kind "${folder}")
  string(REGEX REPLACE "[^A-Za-z0-9_]" "_" group "${folder}")
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABELS STREQUAL kind)
    string(REPLACE ";" "_" label_suffix "${ARG_LABELS}")
    string(APPEND group "_${label_suffix}")
  endif()
  if(NOT ARG_TIMEOUT EQUAL 120)
    string(APPEND group "_t${ARG_TIMEOUT}")
  endif()
  if(ARG_PEERS)
    string(APPEND group "_peers")
  endif()
  if(ARG_NO_LEAK_CHECK)
    string(APPEND group "_noleak")
  endif()
  if(ARG_ALONE)
    string(APPEND group "_alone")
  endif()
  if(ARG_SERIAL)
    string(APPEND group "_${name}")
  endif()

  # CTest properties hold one value each: a list would be split on its way into the discovered tests.
  set(properties LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_PEERS)
    list(APPEND properties FIXTURES_REQUIRED mail_peers ENVIRONMENT BRIMLET_PEERS_DIR=${BRIMLET_PEERS_DIR})
  endif()
  if(ARG_SERIAL)
    list(APPEND properties RESOURCE_LOCK ${group})
  endif()
  if(ARG_NO_LEAK_CHECK)
    # Appended, so the options the test script sets for every process stay (the last of a repeated one holds).
    list(APPEND properties ENVIRONMENT_MODIFICATION ASAN_OPTIONS=string_append::detect_leaks=0)
  endif()
  if(ARG_ALONE)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  # A unit test keeps a core busy from start to end, while an integration test mostly waits on a server or the
  # program: CI runs four tests more than there are cores, and each unit test takes one "cpus" slot (one per
  # core, scripts/test.sh), so unit suites never crowd out the integration tests whose limits are wall-clock
  # seconds.
  if(kind STREQUAL "unit")
    list(APPEND properties RESOURCE_GROUPS cpus:1)
  endif()

  # A helper source shared by several tests (a fake server) is compiled once per executable: the first test of
  # the group that lists it owns it.
  get_property(group_sources GLOBAL PROPERTY BRIMLET_TEST_SOURCES_${group})
  set(sources "")
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    if(NOT path IN_LIST group_sources)
      list(APPEND sources ${path})
      list(APPEND group_sources ${path})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY BRIMLET_TEST_SOURCES_${group} ${group_sources})

  if(NOT TARGET ${group})
    add_executable(${group})
    brimlet_test_code(${group} GTEST)
    # A batch of test sources repeats the same asio, json and GoogleTest instantiations, so the all-unit-tests
    # executable compiles in batches of 48: on two cores its ten batches of 24 took 320 s of CPU, five of 48 264 s.
    set_target_properties(${group} PROPERTIES UNITY_BUILD_BATCH_SIZE 48)
    target_link_libraries(${group} PRIVATE brimlet_test_main brimlet_flags GTest::gtest GTest::gmock)
    # Shared test helpers are included as "support/<name>.h".
    target_include_directories(${group} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    # Integration cases each start the program and take seconds, so a process of their own costs them little; so do
    # unit cases given a longer limit: run one after another in a suite, they became the run's longest pole.
    if(BRIMLET_TEST_PER_SUITE AND kind STREQUAL "unit" AND ARG_TIMEOUT EQUAL 120)
      brimlet_suite_tests(${group} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES ${properties})
    else()
      gtest_discover_tests(${group}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES ${properties}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    endif()
  endif()
  target_sources(${group} PRIVATE ${sources})
  target_link_libraries(${group} PRIVATE ${ARG_DEPS})
  # The precompiled header is the shared one, so a group takes it once whichever of its tests asks for it first.
  get_target_property(group_has_pch ${group} BRIMLET_HAS_PCH)
  if(ARG_PCH AND NOT group_has_pch)
    brimlet_pch(${group} ${ARG_PCH})
    set_target_properties(${group} PROPERTIES BRIMLET_HAS_PCH ON)
  elseif(ARG_PCH)
    # Still give this test's sources the libraries' include paths.
    target_link_libraries(${group} PRIVATE asio nlohmann_json::nlohmann_json)
  endif()
  # test_<name> stays a handle through which a folder's CMakeLists.txt adds a test's definitions and libraries
  # (INTERFACE: they reach the whole executable, whose sources are compiled together in the unity build).
  add_library(test_${name} INTERFACE)
  target_link_libraries(${group} PRIVATE test_${name})
endfunction()
