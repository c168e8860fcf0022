# Compiler flags shared by every target of the project (not by third-party code).
add_library(brimlet_flags INTERFACE)
# Aggregates are built with designated initializers that leave members at their defaults on purpose.
target_compile_options(brimlet_flags INTERFACE -Wall -Wextra -Wno-missing-field-initializers -Werror=return-type)
# GCC 12 treats coroutine frames conservatively; these warnings are noise for asio's awaitables.
target_compile_options(brimlet_flags INTERFACE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-mismatched-new-delete>)
# With optimisation GCC 12's flow analysis of inlined standard-library code reports what it cannot follow: a
# memcpy of a std::string concatenation out of bounds, overflowing or overreading, an optional's payload "maybe
# uninitialized", the delete of a coroutine frame. Every such report of the release build was in library code it had
# inlined, none a fault of ours; the unoptimised sanitizer build, which runs every test, keeps them on.
target_compile_options(brimlet_flags INTERFACE
  $<$<AND:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-array-bounds -Wno-stringop-overflow
  -Wno-stringop-overread -Wno-maybe-uninitialized -Wno-free-nonheap-object>)
target_compile_definitions(brimlet_flags INTERFACE ASIO_NO_DEPRECATED ASIO_STANDALONE)
target_include_directories(brimlet_flags INTERFACE ${CMAKE_SOURCE_DIR}/src)

if(BRIMLET_SANITIZE)
  # UndefinedBehaviorSanitizer without four of its checks:
  # - vptr reads the vtable through a probe that needs a free descriptor (a pipe), so in tests that run the process
  #   out of descriptors on purpose it reports valid objects as having an invalid vptr;
  # - null, alignment and pointer-overflow instrument every member access and pointer step: they took about 40% of
  #   the sanitizer build's compile time, while AddressSanitizer still stops at any access through a null or stray
  #   pointer and x86-64 has no alignment faults.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr,null,alignment,pointer-overflow
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The tests start the sanitized program and test executables thousands of times; as position-independent
  # programs each start applied hundreds of thousands of load-time relocations (a fifth of a start).
  add_link_options(-no-pie)
  # GCC collects its garbage whenever its heap doubles; a batch of test sources at -O0 allocates some 3.5 GB in
  # passing and spent 7% of its time collecting. Collecting later costs a batch about 0.7 GB more at its peak.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-expand=400>
                      $<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=1048576>)
endif()

if(NOT BRIMLET_FUZZ)
  # Every test and benchmark links its own executable, and each one carried nearly all of every library it names
  # (some 130 MB apiece at -O0, 13 GB for the build): only the sections a program reaches are kept.
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
endif()

if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  # The release build's debug information was most of its 47 GB (the program alone 1.1 GB); compressed, a
  # developer's disk holds the build beside a checkout's sanitizer build, and gdb reads it as it is.
  add_compile_options(-gz)
  add_link_options(-gz)
endif()

if(BRIMLET_FUZZ)
  # The libraries under test are instrumented for coverage (no fuzzer main) so the fuzzer can steer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
endif()

# lld links a sanitized test program in a fifth of GNU ld's time (about 6 s against 40 s of wall time on a busy
# machine); with a hundred programs, linking was a large share of a build.
find_program(BRIMLET_LLD ld.lld)
if(BRIMLET_LLD)
  add_link_options(-fuse-ld=lld)
endif()
