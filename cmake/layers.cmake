# The layers below the daemon: the core library (zlb/) and the hardware layer
# (hardware/) include nothing of the directories above them and link none of
# their targets. Included by the top-level CMakeLists.txt after every module:
# the links are checked here, at configure time; the includes here too and
# again at every build, before any target of the two layers compiles (the
# check runs as a script, cmake -P cmake/layers.cmake, over the sources).

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# What each layer may include and link, by the first directory of the path.
set(ZT_LAYER_zlb zlb platform)
set(ZT_LAYER_hardware hardware zlb platform)
set(ZT_LAYERS zlb hardware)

# Every #include "dir/..." (or <dir/...>) of the layer's sources that names a
# directory of this tree outside what the layer may use, as "file:line: path".
function(zt_layer_includes root layer out)
  file(GLOB top RELATIVE ${root} LIST_DIRECTORIES true ${root}/*)
  set(above)
  foreach(dir IN LISTS top)
    if(IS_DIRECTORY ${root}/${dir} AND NOT dir MATCHES "^\\." AND NOT dir IN_LIST ZT_LAYER_${layer})
      list(APPEND above ${dir})
    endif()
  endforeach()
  file(GLOB_RECURSE sources RELATIVE ${root} ${root}/${layer}/*.h ${root}/${layer}/*.hpp ${root}/${layer}/*.c
    ${root}/${layer}/*.cc ${root}/${layer}/*.cpp)
  set(found)
  foreach(source IN LISTS sources)
    file(STRINGS ${root}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][A-Za-z0-9_.-]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([A-Za-z0-9_.-]+)/.*$" "\\1" first "${line}")
      if(first IN_LIST above)
        string(STRIP "${line}" line)
        list(APPEND found "${source}: ${line}")
      endif()
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(zt_check_layer_includes root)
  set(all)
  foreach(layer IN LISTS ZT_LAYERS)
    zt_layer_includes(${root} ${layer} found)
    list(APPEND all ${found})
  endforeach()
  if(all)
    list(JOIN all "\n  " text)
    message(FATAL_ERROR "zlb/ includes only zlb/ and platform/; hardware/ only hardware/, zlb/ and platform/. "
      "These include what lies above them:\n  ${text}")
  endif()
endfunction()

# Run as a script at build time: the includes alone.
if(CMAKE_SCRIPT_MODE_FILE)
  zt_check_layer_includes(${ZT_ROOT})
  file(TOUCH ${ZT_STAMP})
  return()
endif()

zt_check_layer_includes(${PROJECT_SOURCE_DIR})

# The targets defined in dir and below it.
function(zt_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zt_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The first directory of the tree a target of this project was defined in.
function(zt_target_layer target out)
  get_target_property(aliased ${target} ALIASED_TARGET)
  if(aliased)
    set(target ${aliased})
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "/.*$" "" first "${rel}")
  set(${out} ${first} PARENT_SCOPE)
endfunction()

set(zt_layer_targets)
set(zt_layer_links)
get_property(zt_top_dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
foreach(dir IN LISTS zt_top_dirs)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REGEX REPLACE "/.*$" "" layer "${rel}")
  if(NOT layer IN_LIST ZT_LAYERS)
    continue()
  endif()
  zt_targets_below(${dir} targets)
  foreach(target IN LISTS targets)
    list(APPEND zt_layer_targets ${target})
    get_target_property(type ${target} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      if(TARGET ${link})
        zt_target_layer(${link} linked)
        if(NOT linked STREQUAL "" AND NOT linked IN_LIST ZT_LAYER_${layer})
          list(APPEND zt_layer_links "${target} (${rel}) links ${link} (${linked}/)")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(zt_layer_links)
  list(REMOVE_DUPLICATES zt_layer_links)
  list(JOIN zt_layer_links "\n  " text)
  message(FATAL_ERROR "The targets of zlb/ link only those of zlb/ and platform/; those of hardware/ only "
    "hardware/, zlb/ and platform/. These link what lies above them:\n  ${text}")
endif()

# At every build: the includes again, whenever a source of the two layers
# changes, before any of their targets compiles.
set(zt_layer_globs)
foreach(layer IN LISTS ZT_LAYERS)
  foreach(ext h hpp c cc cpp)
    list(APPEND zt_layer_globs ${PROJECT_SOURCE_DIR}/${layer}/*.${ext})
  endforeach()
endforeach()
file(GLOB_RECURSE zt_layer_sources CONFIGURE_DEPENDS ${zt_layer_globs})
set(zt_layer_stamp ${CMAKE_BINARY_DIR}/layers.stamp)
add_custom_command(OUTPUT ${zt_layer_stamp}
  COMMAND ${CMAKE_COMMAND} -DZT_ROOT=${PROJECT_SOURCE_DIR} -DZT_STAMP=${zt_layer_stamp}
    -P ${PROJECT_SOURCE_DIR}/cmake/layers.cmake
  DEPENDS ${zt_layer_sources} ${PROJECT_SOURCE_DIR}/cmake/layers.cmake
  COMMENT "Checking that zlb/ and hardware/ include nothing above them"
  VERBATIM)
add_custom_target(layers ALL DEPENDS ${zt_layer_stamp})
foreach(target IN LISTS zt_layer_targets)
  add_dependencies(${target} layers)
endforeach()
