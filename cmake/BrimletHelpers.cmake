# brimlet_library(<name> SOURCES ... [DEPS ...] [PCH asio json])
#   One static library per subsystem folder, named brimlet_<name>. PCH lists the heavy headers (asio, json)
#   precompiled for this target; they must stay out of the library's public headers.
function(brimlet_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(brimlet_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(brimlet_${name} PUBLIC brimlet_flags ${ARG_DEPS})
  brimlet_pch(brimlet_${name} ${ARG_PCH})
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
file(WRITE ${CMAKE_BINARY_DIR}/brimlet_pch_holder.cpp "// Owns the shared precompiled header.\n")
add_library(brimlet_pch_holder STATIC ${CMAKE_BINARY_DIR}/brimlet_pch_holder.cpp)
target_link_libraries(brimlet_pch_holder PRIVATE brimlet_flags asio nlohmann_json::nlohmann_json)
target_precompile_headers(brimlet_pch_holder PRIVATE
  <asio.hpp> <asio/experimental/awaitable_operators.hpp> <nlohmann/json.hpp>)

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
    target_link_libraries(${target} PRIVATE asio nlohmann_json::nlohmann_json)
    target_precompile_headers(${target} REUSE_FROM brimlet_pch_holder)
  endif()
endfunction()

# brimlet_test(<name> SOURCES ... [DEPS ...] [LABELS unit|integration|slow] [PCH asio json] [PEERS] [SERIAL] [NO_LEAK_CHECK])
#   A GoogleTest executable test_<name>; every test in it is registered with CTest under the labels given.
#   PEERS: the tests talk to the loopback mail servers (the mail_peers fixture starts them first); they find
#   the servers' env files in the folder named by BRIMLET_PEERS_DIR.
#   SERIAL: the executable's tests share fixed resources (ports, servers) and never run at the same time.
#   NO_LEAK_CHECK: the sanitizer build still checks memory errors but not leaks (say why where it is used).
#   ALONE: the tests time the program against the wall clock, so they run with no other test beside them.
set(BRIMLET_PEERS_DIR ${CMAKE_BINARY_DIR}/peers)
function(brimlet_test name)
  cmake_parse_arguments(ARG "PEERS;SERIAL;NO_LEAK_CHECK;ALONE" "TIMEOUT" "SOURCES;DEPS;LABELS;PCH" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  target_link_libraries(test_${name} PRIVATE brimlet_flags ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Shared test helpers are included as "support/<name>.h".
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  brimlet_pch(test_${name} ${ARG_PCH})
  set(peer_properties "")
  if(ARG_PEERS)
    set(peer_properties FIXTURES_REQUIRED mail_peers ENVIRONMENT BRIMLET_PEERS_DIR=${BRIMLET_PEERS_DIR})
  endif()
  if(ARG_SERIAL)
    list(APPEND peer_properties RESOURCE_LOCK test_${name})
  endif()
  if(ARG_ALONE)
    list(APPEND peer_properties RUN_SERIAL TRUE)
  endif()
  if(ARG_NO_LEAK_CHECK AND NOT ARG_PEERS)
    list(APPEND peer_properties ENVIRONMENT ASAN_OPTIONS=detect_leaks=0)
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${peer_properties}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endfunction()
