# The fake backend's C++ side (fake_zeph.h), built once however many test folders or benchmarks include this file.
# It runs tests/fakes/zeph/fake_zeph.py from the source tree with the python3 on the path.
if(NOT TARGET brimlet_test_fake_zeph)
  add_library(brimlet_test_fake_zeph STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_zeph.cpp)
  target_link_libraries(brimlet_test_fake_zeph PUBLIC brimlet_flags nlohmann_json::nlohmann_json PRIVATE CURL::libcurl)
  target_include_directories(brimlet_test_fake_zeph PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(brimlet_test_fake_zeph
    PRIVATE BRIMLET_FAKE_ZEPH_SCRIPT="${CMAKE_SOURCE_DIR}/tests/fakes/zeph/fake_zeph.py"
            # Keys kept between runs (the TLS pair and the registration key): making them is most of a start.
            BRIMLET_FAKE_ZEPH_CACHE="${CMAKE_BINARY_DIR}/fake-zeph")
  brimlet_pch(brimlet_test_fake_zeph json)
endif()
