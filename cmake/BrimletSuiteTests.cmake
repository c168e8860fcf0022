# Registers one CTest test per GoogleTest suite of an executable (small suites joined, BrimletSuiteList.cmake)
# instead of one per case.
#
# Starting a sanitized test executable costs about a third of a second of CPU before its first case runs (the
# sanitizer registers the globals of every linked library and records the stack of every start-up allocation), and
# with all unit tests in one executable that cost was paid once per case: over half of the test run's CPU on two
# cores. A suite's cases share a fixture and run one after another in one process, as GoogleTest itself runs them.
#
# brimlet_suite_tests(<target> WORKING_DIRECTORY <dir> PROPERTIES <prop> <value> ...)
#   Like gtest_discover_tests(... DISCOVERY_MODE PRE_TEST): the suites are listed when ctest runs, so building the
#   executable is enough to bring new suites in. A suite's time limit is the cases' limit times its number of cases,
#   at most the larger of that limit and 900 s.
function(brimlet_suite_tests target)
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY" "PROPERTIES" ${ARGN})
  set(script_dir ${CMAKE_CURRENT_BINARY_DIR})
  set(include_file ${script_dir}/${target}_suites_include.cmake)
  set(list_file ${script_dir}/${target}_suites.cmake)
  # The properties travel as a bracket argument: a value holding ';' (an environment setting) stays whole.
  set(property_text "")
  foreach(item IN LISTS ARG_PROPERTIES)
    string(APPEND property_text " [==[${item}]==]")
  endforeach()
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(brimlet_suite_exe [==[$<TARGET_FILE:${target}>]==])
set(brimlet_suite_list [==[${list_file}]==])
if(NOT EXISTS \"\${brimlet_suite_exe}\")
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
else()
  if(NOT EXISTS \"\${brimlet_suite_list}\" OR NOT \"\${brimlet_suite_list}\" IS_NEWER_THAN \"\${brimlet_suite_exe}\"
     OR NOT \"\${brimlet_suite_list}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\"
     OR NOT \"\${brimlet_suite_list}\" IS_NEWER_THAN [==[${CMAKE_SOURCE_DIR}/cmake/BrimletSuiteList.cmake]==])
    include([==[${CMAKE_SOURCE_DIR}/cmake/BrimletSuiteList.cmake]==])
    brimlet_write_suite_list(\"\${brimlet_suite_exe}\" \"\${brimlet_suite_list}\" [==[${ARG_WORKING_DIRECTORY}]==]
                             ${property_text})
  endif()
  include(\"\${brimlet_suite_list}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
