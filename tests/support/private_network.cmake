# The harness of the tests that run in a private network namespace (private_network.h) against the outside image
# hosts (image_host.h), built once however many test folders include this file.
if(NOT TARGET brimlet_test_private_network)
  add_library(brimlet_test_private_network STATIC ${CMAKE_CURRENT_LIST_DIR}/private_network.cpp
                                                  ${CMAKE_CURRENT_LIST_DIR}/image_host.cpp)
  target_link_libraries(brimlet_test_private_network PUBLIC brimlet_flags GTest::gtest nlohmann_json::nlohmann_json)
  target_include_directories(brimlet_test_private_network PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(brimlet_test_private_network
    PRIVATE BRIMLET_IMAGE_HOST_SCRIPT="${CMAKE_SOURCE_DIR}/tests/fakes/images/image_host.py")
  brimlet_pch(brimlet_test_private_network json)
endif()
