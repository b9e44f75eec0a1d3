# One static library per source folder, linked in the folders' dependency order.
#
#   zlk_module(<folder> [TARGET <name>] SOURCES <files...> USES <folders...>
#              [LIBRARIES <third-party targets...>])
#
# <folder> is the path under src/ ("image", "sys/coreml"); the target is zlk_<folder with / as _>
# unless TARGET names it. USES lists the lower folders whose headers this one includes.
#
# A folder's headers are reachable only through its own include root: a directory in the build
# tree that holds one link, <folder> -> src/<folder>. A target sees its own root and the roots of
# the folders it uses (and theirs), nothing else, so an include of a folder that is not below this
# one fails to compile: the dependency order is enforced by the build, not by review.
function(zlk_module folder)
  cmake_parse_arguments(arg "" "TARGET" "SOURCES;USES;LIBRARIES" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  set(target zlk_${name})
  if(arg_TARGET)
    set(target ${arg_TARGET})
  endif()

  set(root ${PROJECT_BINARY_DIR}/include_roots/${name})
  get_filename_component(parent "${root}/${folder}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)

  add_library(${target} STATIC ${arg_SOURCES})
  set_property(TARGET ${target} PROPERTY ZLK_MODULE_FOLDER ${folder})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  set(uses "")
  foreach(lower IN LISTS arg_USES)
    string(REPLACE "/" "_" lower_name "${lower}")
    list(APPEND uses zlk_${lower_name})
  endforeach()
  target_link_libraries(${target} PUBLIC ${uses} ${arg_LIBRARIES} PRIVATE zlk_warnings)
  set_property(GLOBAL APPEND PROPERTY ZLK_MODULE_TARGETS ${target})
endfunction()
