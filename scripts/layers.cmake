# The folders of src/ and, for each, the folders it may include besides its
# own: what each one uses, stated edge by edge. The folders are listed ground
# up and each uses only folders listed before it, so no includes go round in
# a circle. agents, coordination, services and overview stand side by side
# above sessions; between them only the sideways edges stated here hold.
#
# CMakeLists.txt includes this file and builds one static library per folder,
# linking the folders it uses. Run as a script, it is the test layers.check:
# it fails on an include of a folder that the including folder may not use,
# on a stated edge that no include uses any more (remove it here), and on a
# source file outside the folders.
#   cmake -DSRC=<src folder> -P layers.cmake
set(CORVANTIS_LAYERS core platform sessions agents coordination services overview web app)
set(CORVANTIS_USES_core "")
set(CORVANTIS_USES_platform core)
set(CORVANTIS_USES_sessions core platform)
set(CORVANTIS_USES_agents core sessions)
# A flow names its presets.
set(CORVANTIS_USES_coordination core sessions agents)
# WhatsApp routing posts on the bus.
set(CORVANTIS_USES_services core platform sessions coordination)
# The snapshot shows usage, Cyrus and git.
set(CORVANTIS_USES_overview core platform sessions services)
set(CORVANTIS_USES_web core)
set(CORVANTIS_USES_app core platform sessions agents coordination services overview web)

set(layers_below "")
foreach(layer IN LISTS CORVANTIS_LAYERS)
  foreach(layer_used IN LISTS CORVANTIS_USES_${layer})
    list(FIND layers_below "${layer_used}" layer_found)
    if(layer_found EQUAL -1)
      message(FATAL_ERROR "layers.cmake: ${layer} uses ${layer_used}, which is not a folder listed before it")
    endif()
  endforeach()
  list(APPEND layers_below "${layer}")
endforeach()
unset(layers_below)
unset(layer_found)

if(NOT CMAKE_SCRIPT_MODE_FILE)
  return()
endif()
if(NOT SRC)
  message(FATAL_ERROR "usage: cmake -DSRC=<src folder> -P layers.cmake")
endif()
# The globs below take paths relative to SRC; a relative SRC would make them
# relative to the wrong folder and every file would look misplaced.
cmake_path(ABSOLUTE_PATH SRC BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE)
if(NOT IS_DIRECTORY "${SRC}")
  message(FATAL_ERROR "layers.cmake: ${SRC} is not a folder")
endif()
set(faults "")
file(GLOB top_files RELATIVE "${SRC}" "${SRC}/*")
foreach(entry IN LISTS top_files)
  if(IS_DIRECTORY "${SRC}/${entry}")
    list(FIND CORVANTIS_LAYERS "${entry}" known)
    if(known EQUAL -1)
      string(APPEND faults "src/${entry}/: a folder outside the layers\n")
    endif()
  else()
    string(APPEND faults "src/${entry}: every source file belongs to a layer's folder\n")
  endif()
endforeach()
foreach(layer IN LISTS CORVANTIS_LAYERS)
  set(allowed ${CORVANTIS_USES_${layer}})
  set(seen "")
  file(GLOB_RECURSE sources RELATIVE "${SRC}" "${SRC}/${layer}/*.cpp" "${SRC}/${layer}/*.hpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${SRC}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*$" "\\1" used "${line}")
      if(used STREQUAL layer)
        continue()
      endif()
      list(FIND allowed "${used}" ok)
      if(ok EQUAL -1)
        string(STRIP "${line}" line)
        string(APPEND faults "src/${source}: ${line} (${layer} may use: ${layer};${allowed})\n")
      else()
        list(APPEND seen "${used}")
      endif()
    endforeach()
  endforeach()
  foreach(used IN LISTS allowed)
    list(FIND seen "${used}" found)
    if(found EQUAL -1)
      string(APPEND faults "scripts/layers.cmake: ${layer} may use ${used}, but no file of src/${layer}/ includes it\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "Includes against the layers:\n${faults}")
endif()
