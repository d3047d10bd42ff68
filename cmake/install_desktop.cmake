# Run by `cmake --install` (an install(SCRIPT) of CMakeLists.txt), after the program, the launcher
# link and the icons are in place. Writes the launcher entry with the installed program's absolute
# path (the prefix is known only now: `--prefix` may differ from the one configured), then refreshes
# the desktop's caches of the prefix so that GIO finds the entry as the handler of zelkvaskor: links.
# The entry is written straight into the prefix: the build folder may be one the user installing
# cannot write. Needs ZELK_DESKTOP_TEMPLATE, set by CMakeLists.txt.

set(_zelk_share "${CMAKE_INSTALL_PREFIX}/share")
set(_zelk_program "${CMAKE_INSTALL_PREFIX}/bin/zelk-vaskor")
if(_zelk_program MATCHES "[\n\r]")
  message(FATAL_ERROR "The install prefix \"${CMAKE_INSTALL_PREFIX}\" holds a line break, which a launcher entry cannot name")
endif()

# A string value of a desktop entry escapes a backslash, and a literal % of Exec is written %%.
string(REPLACE "\\" "\\\\" _zelk_try_exec "${_zelk_program}")
set(_zelk_exec "${_zelk_program}")
string(REPLACE "%" "%%" _zelk_exec "${_zelk_exec}")
# An argument of Exec with a reserved character is quoted; inside the quotes " ` $ and \ take a
# backslash, and then every backslash is escaped once more as the string value requires.
if(_zelk_exec MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" _zelk_exec "${_zelk_exec}")
  string(REPLACE "\"" "\\\"" _zelk_exec "${_zelk_exec}")
  string(REPLACE "`" "\\`" _zelk_exec "${_zelk_exec}")
  string(REPLACE "$" "\\$" _zelk_exec "${_zelk_exec}")
  string(REPLACE "\\" "\\\\" _zelk_exec "\"${_zelk_exec}\"")
endif()
set(ZELK_DESKTOP_EXEC "${_zelk_exec}")
set(ZELK_DESKTOP_TRY_EXEC "${_zelk_try_exec}")
file(READ "${ZELK_DESKTOP_TEMPLATE}" _zelk_entry_text)
string(CONFIGURE "${_zelk_entry_text}" _zelk_entry_text @ONLY)
# As file(INSTALL) would: under DESTDIR, said in the output, readable by all, and in the list of
# installed files.
set(_zelk_entry "$ENV{DESTDIR}${_zelk_share}/applications/zelk-vaskor.desktop")
message(STATUS "Installing: ${_zelk_entry}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${_zelk_share}/applications")
file(WRITE "${_zelk_entry}" "${_zelk_entry_text}")
file(CHMOD "${_zelk_entry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_zelk_entry}")

# A staged install (DESTDIR) is not where the desktop looks: a package's own scripts refresh the
# caches where it is unpacked.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Staged install (DESTDIR): the desktop database and the icon cache are not refreshed")
  return()
endif()

# Runs TOOL with its arguments (after the named ones) to refresh WHAT, and says how it went; a tool
# that is missing is named with its Debian PACKAGE and the command to run once it is there. Without
# the refresh, WITHOUT happens.
function(zelk_refresh what without package tool)
  find_program(_zelk_tool_${package} ${tool})
  set(program "${_zelk_tool_${package}}")
  if(NOT program)
    set(shown "${tool}")
    foreach(arg IN LISTS ARGN)
      if(arg MATCHES "[^A-Za-z0-9_./=+-]")
        set(arg "'${arg}'")
      endif()
      string(APPEND shown " ${arg}")
    endforeach()
    message(STATUS "Not refreshed: ${tool} was not found (Debian: ${package}), so ${without}. "
                   "Install it and run: ${shown}")
    return()
  endif()
  execute_process(COMMAND "${program}" ${ARGN} RESULT_VARIABLE result)
  if(result EQUAL 0)
    message(STATUS "Refreshed ${what}")
  else()
    message(WARNING "${tool} failed (${result}), so ${without}")
  endif()
endfunction()

zelk_refresh("the desktop database of ${_zelk_share}/applications"
             "the desktop may not open zelkvaskor: links with Zelk Vaskor"
             desktop-file-utils update-desktop-database -q "${_zelk_share}/applications")

# GTK reads an icon cache, when a theme folder has one, instead of the folders; a cache that misses
# the new icons hides them. A theme folder without a cache (the usual ~/.local/share/icons/hicolor)
# is read directly, and making a cache there would hide the icons that others install later.
set(_zelk_icons "${_zelk_share}/icons/hicolor")
if(EXISTS "${_zelk_icons}/icon-theme.cache" OR EXISTS "${_zelk_icons}/index.theme")
  zelk_refresh("the icon cache of ${_zelk_icons}" "the launcher may show no icon"
               gtk-update-icon-cache gtk-update-icon-cache -q -f -t "${_zelk_icons}")
else()
  message(STATUS "No icon cache in ${_zelk_icons}: the icons are read from their folders")
endif()
