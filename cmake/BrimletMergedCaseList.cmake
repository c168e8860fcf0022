# Run by ctest through the include file of brimlet_merged_tests() (BrimletMergedTests.cmake): lists the cases of the
# merged integration executable and writes their add_test()s, with the properties of each case's source, into
# <list_file>. As gtest_discover_tests() does, a case that skips itself is reported skipped.
function(brimlet_write_case_list exe list_file properties_file working_dir cmake_command)
  include(${properties_file})
  string(RANDOM LENGTH 12 nonce)
  set(listing_file "${list_file}.${nonce}.json")
  execute_process(COMMAND "${exe}" --gtest_list_tests "--gtest_output=json:${listing_file}"
                  WORKING_DIRECTORY "${working_dir}"
                  OUTPUT_QUIET ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
  if(NOT result EQUAL 0 OR NOT EXISTS "${listing_file}")
    message(FATAL_ERROR "Listing the tests of ${exe} failed (${result}):\n${errors}")
  endif()
  file(READ "${listing_file}" listing)
  file(REMOVE "${listing_file}")

  set(content "")
  string(JSON suite_count LENGTH "${listing}" testsuites)
  math(EXPR last_suite "${suite_count} - 1")
  foreach(s RANGE ${last_suite})
    string(JSON suite_json GET "${listing}" testsuites ${s})
    string(JSON suite GET "${suite_json}" name)
    string(JSON case_count LENGTH "${suite_json}" testsuite)
    math(EXPR last_case "${case_count} - 1")
    foreach(c RANGE ${last_case})
      string(JSON case_json GET "${suite_json}" testsuite ${c})
      string(JSON case GET "${case_json}" name)
      string(JSON source GET "${case_json}" file)
      set(name "${suite}.${case}")
      if(name MATCHES "(^|[./])DISABLED_")
        continue()
      endif()
      string(MD5 key "${source}")
      if(NOT DEFINED brimlet_case_properties_${key})
        string(APPEND content
          "add_test([==[${name}]==] [==[${cmake_command}]==] -E echo [==[${name}: no CTest properties are known for "
          "its source ${source}]==])\n"
          "set_tests_properties([==[${name}]==] PROPERTIES WILL_FAIL TRUE)\n")
        continue()
      endif()
      set(property_text "")
      foreach(item IN LISTS brimlet_case_properties_${key})
        string(APPEND property_text " [==[${item}]==]")
      endforeach()
      string(APPEND content
        "add_test([==[${name}]==] [==[${exe}]==] [==[--gtest_filter=${name}]==] --gtest_also_run_disabled_tests)\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==] "
        "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]${property_text})\n")
    endforeach()
  endforeach()
  file(WRITE "${list_file}" "${content}")
endfunction()
