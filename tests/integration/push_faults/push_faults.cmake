# The randomized push fault runs (schedule, run against the program, invariants), built once for the test and the
# benchmark that includes this file.
include(${CMAKE_SOURCE_DIR}/tests/support/app_sandbox.cmake)
include(${CMAKE_SOURCE_DIR}/tests/support/fake_zeph.cmake)
if(NOT TARGET brimlet_test_push_faults)
  add_library(brimlet_test_push_faults STATIC
    ${CMAKE_CURRENT_LIST_DIR}/fault_schedule.cpp ${CMAKE_CURRENT_LIST_DIR}/fault_invariants.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_tellings.cpp ${CMAKE_CURRENT_LIST_DIR}/fault_convergence.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fault_run.cpp)
  brimlet_test_code(brimlet_test_push_faults)
  target_link_libraries(brimlet_test_push_faults PUBLIC brimlet_flags brimlet_platform_url brimlet_test_fake_zeph brimlet_test_app_database
                        nlohmann_json::nlohmann_json)
  target_include_directories(brimlet_test_push_faults PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  add_dependencies(brimlet_test_push_faults brimlet)
  brimlet_pch(brimlet_test_push_faults json)
endif()
