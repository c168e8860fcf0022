# CI's build (BRIMLET_UNITY): the small libraries' sources compiled together.
#
# A batch of library sources costs about 2 s of fixed work (the precompiled header read, the shared templates
# instantiated again) before its first source, and most libraries are a single batch of a few sources: some hundred
# batches paid that fixed work for some six hundred sources. Here the sources of every small library are moved into
# one library, brimlet_pooled, whose batches run across library boundaries; each small library keeps its name and
# its dependencies and links brimlet_pooled, so every target links as before. lld resolves the archives in any order,
# so the cycles this makes between libraries do not matter.
#
# A library stays as it is when its own compile settings would be lost in the shared batches: settings of the
# target itself (definitions, options, include folders), settings of one of its sources in its folder, generated
# sources, or a precompiled header other than the shared one (or none).

function(brimlet_pooled_eligible target out)
  set(${out} OFF PARENT_SCOPE)
  get_target_property(unity ${target} UNITY_BUILD)
  get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(NOT unity OR NOT reuse STREQUAL "brimlet_pch_holder")
    return()
  endif()
  # The pool is made in the top folder and takes its settings, which every folder below inherits.
  foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES PRECOMPILE_HEADERS)
    get_target_property(value ${target} ${property})
    get_property(inherited DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY ${property})
    if(value AND NOT value STREQUAL inherited)
      return()
    endif()
  endforeach()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count GREATER_EQUAL CMAKE_UNITY_BUILD_BATCH_SIZE)
    return()  # a library of full batches gains nothing
  endif()
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      return()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES OBJECT_DEPENDS GENERATED
                     SKIP_UNITY_BUILD_INCLUSION SKIP_PRECOMPILE_HEADERS)
      get_source_file_property(value ${path} DIRECTORY ${dir} ${property})
      if(value)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} ON PARENT_SCOPE)
endfunction()

function(brimlet_pool_small_libraries)
  get_property(libraries GLOBAL PROPERTY BRIMLET_LIBRARIES)
  set(pooled "")
  foreach(target IN LISTS libraries)
    brimlet_pooled_eligible(${target} eligible)
    if(eligible)
      list(APPEND pooled ${target})
    endif()
  endforeach()
  if(NOT pooled)
    return()
  endif()

  set(sources "")
  set(deps "")
  set(ordering "")
  foreach(target IN LISTS pooled)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(target_sources ${target} SOURCES)
    foreach(source IN LISTS target_sources)
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
      list(APPEND sources ${path})
    endforeach()
    get_target_property(links ${target} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(NOT link IN_LIST pooled)
        list(APPEND deps ${link})
      endif()
    endforeach()
    get_target_property(manual ${target} MANUALLY_ADDED_DEPENDENCIES)
    if(manual)
      list(APPEND ordering ${manual})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES deps)
  # Neighbouring folders share the most headers and templates, so they share batches.
  list(SORT sources)

  add_library(brimlet_pooled STATIC ${sources})
  target_link_libraries(brimlet_pooled PRIVATE ${deps})
  set_target_properties(brimlet_pooled PROPERTIES LINK_INTERFACE_MULTIPLICITY 4)
  target_precompile_headers(brimlet_pooled REUSE_FROM brimlet_pch_holder)
  if(ordering)
    list(REMOVE_DUPLICATES ordering)
    add_dependencies(brimlet_pooled ${ordering})
  endif()

  # What is left of each library: one empty source (a static library needs one) and the link to the pool.
  set(empty ${CMAKE_BINARY_DIR}/brimlet_pooled_library.cpp)
  file(CONFIGURE OUTPUT ${empty} CONTENT "// This library's sources are compiled in brimlet_pooled.\n")
  foreach(target IN LISTS pooled)
    set_property(TARGET ${target} PROPERTY SOURCES ${empty})
    set_property(TARGET ${target} PROPERTY UNITY_BUILD OFF)
    # The shared header stays named (CMake cannot take the name back) but the empty source does not read it.
    set_source_files_properties(${empty} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    target_link_libraries(${target} PUBLIC brimlet_pooled)
  endforeach()
  list(LENGTH pooled count)
  list(LENGTH sources source_count)
  message(STATUS "Pooled ${count} small libraries (${source_count} sources) into brimlet_pooled")
endfunction()
