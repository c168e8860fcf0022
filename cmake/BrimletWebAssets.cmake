# brimlet_web_assets(<library> SYMBOL <name> FOLDER <dir> QUALITY <0-11> [DEPENDS <files made at build time>])
#   Packs every file of FOLDER into the static library <library>: the brotli streams in one blob embedded with
#   .incbin (C arrays of that size compile far too slowly), a gperf perfect hash from URL path to stream, and the
#   policy hash sources. The library defines brimlet::manifest::<name>() returning the AssetTable. A folder that
#   is missing or empty packs the placeholder page as "/index.html".
find_program(BRIMLET_GPERF gperf REQUIRED)
set(BRIMLET_MEDIA_TYPES /etc/mime.types CACHE FILEPATH "The media-types table the packer takes content types from")

function(brimlet_web_assets library)
  cmake_parse_arguments(ARG "" "SYMBOL;FOLDER;QUALITY" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_SYMBOL})
  set(placeholder ${CMAKE_SOURCE_DIR}/src/manifest/placeholder/index.html)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${ARG_FOLDER}/*)
  add_custom_command(
    OUTPUT ${out}/${ARG_SYMBOL}.bin ${out}/${ARG_SYMBOL}.gperf
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:brimlet_asset_packer> ${ARG_FOLDER} ${out} ${ARG_SYMBOL} ${ARG_QUALITY}
            ${BRIMLET_MEDIA_TYPES} ${placeholder}
    DEPENDS brimlet_asset_packer ${inputs} ${ARG_DEPENDS} ${placeholder}
    COMMENT "Packing the web UI assets (${ARG_SYMBOL})"
    VERBATIM)
  add_custom_command(
    OUTPUT ${out}/${ARG_SYMBOL}_lookup.cpp
    COMMAND ${BRIMLET_GPERF} --output-file=${out}/${ARG_SYMBOL}_lookup.cpp ${out}/${ARG_SYMBOL}.gperf
    DEPENDS ${out}/${ARG_SYMBOL}.gperf
    VERBATIM)
    add_library(${library} STATIC ${out}/${ARG_SYMBOL}_lookup.cpp)
  set_source_files_properties(${out}/${ARG_SYMBOL}_lookup.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                              COMPILE_OPTIONS "-Wno-missing-field-initializers;-Wno-register;-Wno-unused-parameter"
                              OBJECT_DEPENDS ${out}/${ARG_SYMBOL}.bin)
  target_include_directories(${library} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${library} PRIVATE brimlet_flags)
endfunction()
