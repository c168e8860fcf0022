# The relay that tests put in front of the test IMAP server (imap_relay.h), built once however many test folders
# include this file.
if(NOT TARGET brimlet_test_imap_relay)
  add_library(brimlet_test_imap_relay STATIC ${CMAKE_CURRENT_LIST_DIR}/imap_relay.cpp)
  target_link_libraries(brimlet_test_imap_relay PUBLIC brimlet_flags OpenSSL::SSL OpenSSL::Crypto)
  target_include_directories(brimlet_test_imap_relay PUBLIC ${CMAKE_SOURCE_DIR}/tests)
endif()
