# Installs a build inside a staging folder under a prefix whose name needs
# quoting in a menu entry (a blank, quotes, a dollar sign) and checks the tree
# a Linux desktop expects: the three programs side by side, a valid menu entry
# that GLib loads and that starts the installed program, the icon in the
# hicolor theme.
#   cmake -DBUILD_DIR=<build> -DSTAGE=<empty folder> -DLOAD_ENTRY=<desktop_entry>
#         -P scripts/check-install.cmake
file(REMOVE_RECURSE "${STAGE}")
set(root "${STAGE}/Temdix \"$app\"")
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${root}
  RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "cmake --install failed: ${failed}")
endif()

set(expected bin/temdix bin/temdix-bridge bin/temdix-install share/applications/temdix.desktop
  share/icons/hicolor/scalable/apps/temdix.svg)
foreach(size 16 32 48 64 128 256)
  list(APPEND expected share/icons/hicolor/${size}x${size}/apps/temdix.png)
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS "${root}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

set(entry "${root}/share/applications/temdix.desktop")
execute_process(COMMAND desktop-file-validate ${entry}
  RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(failed OR NOT said STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate: ${failed}\n${said}")
endif()
execute_process(COMMAND ${LOAD_ENTRY} ${entry}
  RESULT_VARIABLE failed OUTPUT_VARIABLE program ERROR_VARIABLE said)
if(failed)
  message(FATAL_ERROR "the desktop does not load the entry: ${said}")
endif()
if(NOT program STREQUAL "${root}/bin/temdix")
  file(STRINGS ${entry} exec REGEX "^Exec=")
  message(FATAL_ERROR "the entry (${exec}) starts ${program}, not the installed program")
endif()
file(REMOVE_RECURSE "${STAGE}")
message(STATUS "installed tree complete")
