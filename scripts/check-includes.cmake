# Fails the build when the folders stop forming one order of floors: a file may
# include its own folder or one below it in FLOORS, never one above. The page-method
# files (api.hpp, api*.cpp) implement the one Api class that sits on top of every
# folder, so they may include any of them.
cmake_minimum_required(VERSION 3.25)
set(FLOORS core platform store net shell customers repairs photos pdf documents backups
    phone links demo)

# The folder a source path belongs to, as FLOORS names it.
function(floor_of path out)
  if(path MATCHES "^platform/")
    set(${out} platform PARENT_SCOPE)
  elseif(path MATCHES "^app/([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(broken "")
file(GLOB folders LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}/app" "${SOURCE_DIR}/app/*")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${SOURCE_DIR}/app/${folder}" AND NOT folder IN_LIST FLOORS)
    list(APPEND broken "app/${folder}/ has no place in the floors of scripts/check-includes.cmake")
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/app/*.hpp" "${SOURCE_DIR}/app/*.cpp"
  "${SOURCE_DIR}/platform/*.hpp" "${SOURCE_DIR}/platform/*.cpp")
foreach(f IN LISTS files)
  get_filename_component(name "${f}" NAME)
  if(name STREQUAL "api.hpp" OR name MATCHES "^api.*\\.cpp$")
    continue()
  endif()
  floor_of("${f}" from)
  list(FIND FLOORS "${from}" from_level)
  if(from_level LESS 0)
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${f}" lines REGEX "^#include \"(app/[^/]+|platform)/")
  foreach(l IN LISTS lines)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" target "${l}")
    floor_of("${target}" to)
    list(FIND FLOORS "${to}" to_level)
    if(to_level GREATER from_level)
      list(APPEND broken "${f}: ${from} includes ${to}, a floor above it (${target})")
    endif()
  endforeach()
endforeach()

if(broken)
  list(JOIN FLOORS " < " order)
  list(JOIN broken "\n  " text)
  message(FATAL_ERROR "Includes against the layout's floors (${order}):\n  ${text}")
endif()
