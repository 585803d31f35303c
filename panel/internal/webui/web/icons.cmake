# Writes the page's icons.js: the SVG bodies of the icons named in a list
# file, taken from lucide-static's icons/ folder, in a table the page's
# icon() reads. Run by the build:
#   cmake -DICON_LIST=<names file> -DICON_DIR=<lucide-static/icons> \
#         -DICON_TEMPLATE=<icons.js.in> -DICON_OUTPUT=<icons.js> -P icons.cmake
# An icon missing from the folder stops the build, so a misspelt name is
# found at once; without the package at all the table is empty.
file(STRINGS "${ICON_LIST}" names REGEX "^[a-z0-9-]+$")
list(REMOVE_DUPLICATES names)
list(SORT names)
set(table "")
if(EXISTS "${ICON_DIR}")
  foreach(name IN LISTS names)
    set(svg "${ICON_DIR}/${name}.svg")
    if(NOT EXISTS "${svg}")
      message(FATAL_ERROR "icons: ${name}.svg is not in ${ICON_DIR}")
    endif()
    file(READ "${svg}" text)
    # Keep what lies between the opening <svg ...> tag and </svg>.
    string(FIND "${text}" "<svg" start)
    string(SUBSTRING "${text}" ${start} -1 text)
    string(FIND "${text}" ">" open_end)
    math(EXPR open_end "${open_end} + 1")
    string(SUBSTRING "${text}" ${open_end} -1 text)
    string(FIND "${text}" "</svg>" close)
    string(SUBSTRING "${text}" 0 ${close} text)
    string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
    string(REGEX REPLACE "> <" "><" text "${text}")
    string(STRIP "${text}" text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "'" "\\'" text "${text}")
    string(APPEND table "  '${name}': '${text}',\n")
  endforeach()
endif()
file(READ "${ICON_TEMPLATE}" template)
string(REPLACE "@ICONS@" "${table}" content "${template}")
file(WRITE "${ICON_OUTPUT}.tmp" "${content}")
file(RENAME "${ICON_OUTPUT}.tmp" "${ICON_OUTPUT}")
