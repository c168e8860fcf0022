# CI's build: the integration tests of every set of CTest properties in one executable (see brimlet_test), each case
# registered with the properties of the source that defines it. GoogleTest's own listing names each case's source
# file, so no source is read for its suite names.
#
# brimlet_merged_case_properties(<source> <prop> <value> ...): the properties of the cases defined in <source>.
# brimlet_merged_tests(<target> WORKING_DIRECTORY <dir>): registers the cases of <target> when ctest runs (like
#   gtest_discover_tests(... DISCOVERY_MODE PRE_TEST)), one process a case. A case whose source has no properties
#   is registered as a failing test named after it, so that a case is never run without its limits and locks.

set(BRIMLET_MERGED_PROPERTIES_FILE ${CMAKE_BINARY_DIR}/tests/integration_case_properties.cmake)
file(WRITE ${BRIMLET_MERGED_PROPERTIES_FILE} "# Written by CMake: the CTest properties of each integration test source.\n")

function(brimlet_merged_case_properties source)
  string(MD5 key "${source}")
  set(text "set(brimlet_case_properties_${key}")
  foreach(item IN LISTS ARGN)
    string(APPEND text " [==[${item}]==]")
  endforeach()
  file(APPEND ${BRIMLET_MERGED_PROPERTIES_FILE} "${text})\n")
endfunction()

function(brimlet_merged_tests target)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY" "" ${ARGN})
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_cases_include.cmake)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(brimlet_cases_exe [==[$<TARGET_FILE:${target}>]==])
set(brimlet_cases_list [==[${list_file}]==])
set(brimlet_cases_properties [==[${BRIMLET_MERGED_PROPERTIES_FILE}]==])
if(NOT EXISTS \"\${brimlet_cases_exe}\")
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
else()
  if(NOT EXISTS \"\${brimlet_cases_list}\" OR NOT \"\${brimlet_cases_list}\" IS_NEWER_THAN \"\${brimlet_cases_exe}\"
     OR NOT \"\${brimlet_cases_list}\" IS_NEWER_THAN \"\${brimlet_cases_properties}\"
     OR NOT \"\${brimlet_cases_list}\" IS_NEWER_THAN [==[${CMAKE_SOURCE_DIR}/cmake/BrimletMergedCaseList.cmake]==])
    include([==[${CMAKE_SOURCE_DIR}/cmake/BrimletMergedCaseList.cmake]==])
    brimlet_write_case_list(\"\${brimlet_cases_exe}\" \"\${brimlet_cases_list}\" \"\${brimlet_cases_properties}\"
                            [==[${ARG_WORKING_DIRECTORY}]==] [==[${CMAKE_COMMAND}]==])
  endif()
  include(\"\${brimlet_cases_list}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
