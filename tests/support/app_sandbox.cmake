# The harness of the tests that run the program binary (app_sandbox.h, app_database.h), built once however many
# test folders include this file. BRIMLET_BINARY is the program those tests run.
if(NOT TARGET brimlet_test_app_sandbox)
  add_library(brimlet_test_app_sandbox STATIC ${CMAKE_CURRENT_LIST_DIR}/app_sandbox.cpp ${CMAKE_CURRENT_LIST_DIR}/event_stream.cpp)
  target_link_libraries(brimlet_test_app_sandbox PUBLIC brimlet_flags brimlet_platform GTest::gtest
                        nlohmann_json::nlohmann_json)
  target_include_directories(brimlet_test_app_sandbox PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(brimlet_test_app_sandbox PRIVATE BRIMLET_BINARY="$<TARGET_FILE:brimlet>")
  brimlet_pch(brimlet_test_app_sandbox json)

  add_library(brimlet_test_app_database STATIC ${CMAKE_CURRENT_LIST_DIR}/app_database.cpp)
  target_link_libraries(brimlet_test_app_database PUBLIC brimlet_test_app_sandbox brimlet_db brimlet_config)
  brimlet_pch(brimlet_test_app_database json)
endif()
