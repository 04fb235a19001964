# The server is built in floors, one library per folder, each including only the floors
# below it. pelmora_layer() makes a folder's library and checks, whenever one of its files
# changes, that every include of our own names a folder the library may use: an include that
# runs upward (or sideways) stops the build with the file and the line.
#
# pelmora_layer(TARGET FOLDER
#               SOURCES file.cc...        (relative to FOLDER)
#               USES folder...            (other folders of the tree it may include, e.g. platform
#                                          or server/core; its own folder always)
#               LINKS target...)          (the libraries of those folders)
function(pelmora_layer target folder)
  cmake_parse_arguments(PARSE_ARGV 2 layer "" "" "SOURCES;USES;LINKS")
  set(sources)
  foreach(source ${layer_SOURCES})
    list(APPEND sources ${CMAKE_SOURCE_DIR}/${folder}/${source})
  endforeach()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${layer_LINKS})
  target_compile_options(${target} PRIVATE ${PELMORA_WARNINGS})

  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.layer)
  string(REPLACE ";" "," allowed "${folder};${layer_USES}")
  string(REGEX REPLACE ",$" "" allowed "${allowed}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DALLOWED=${allowed}
      "-DFILES=${sources};${headers}" -DSTAMP=${stamp}
      -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayer.cmake
    DEPENDS ${sources} ${headers} ${CMAKE_SOURCE_DIR}/cmake/CheckLayer.cmake
    COMMENT "Checking the includes of ${folder}"
    VERBATIM)
  add_custom_target(${target}_layer DEPENDS ${stamp})
  add_dependencies(${target} ${target}_layer)
endfunction()
