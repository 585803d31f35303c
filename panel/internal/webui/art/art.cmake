# Renders the page's pictures at build time with rsvg-convert (Debian's
# librsvg2-bin): the application icon from our own appicon.svg, and the
# component logos listed in logos.txt from the marks of the simple-icons
# package (pinned in web/package-lock.json), each in its own colour, or a
# lettered plate where the package has no mark. Also writes the marks'
# licence notes. Run by the build:
#   cmake -DART_DIR=<this folder> -DMARKS=<simple-icons folder> -DRSVG=<rsvg-convert>
#         -DOUTPUT=<assets folder> -DNOTES=<licence notes file> -P art.cmake
# Without the package every logo is a lettered plate of its file's initial.

function(render svg_text png size)
  get_filename_component(name "${png}" NAME_WE)
  set(svg "${OUTPUT}/.svg/${name}.svg")
  file(WRITE "${svg}" "${svg_text}")
  get_filename_component(folder "${png}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND "${RSVG}" -w ${size} -h ${size} -o "${png}" "${svg}"
                  RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "art: rendering ${svg}: ${error}")
  endif()
endfunction()

# A rounded plate of one colour with white letters on it, 64 units square.
function(plate letters colour out)
  string(LENGTH "${letters}" count)
  if(count GREATER 1)
    set(size 26)
  else()
    set(size 34)
  endif()
  set(${out} "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\">\
<rect x=\"6\" y=\"6\" width=\"52\" height=\"52\" rx=\"12\" fill=\"#${colour}\"/>\
<text x=\"32\" y=\"32\" dy=\"0.35em\" text-anchor=\"middle\" fill=\"#ffffff\" \
font-family=\"DejaVu Sans, Verdana, sans-serif\" font-weight=\"700\" font-size=\"${size}\" \
letter-spacing=\"-0.5\">${letters}</text></svg>" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${OUTPUT}/.svg")
file(READ "${ART_DIR}/appicon.svg" icon)
render("${icon}" "${OUTPUT}/appicon.png" 256)

set(data "")
set(version_text "")
if(EXISTS "${MARKS}/data/simple-icons.json")
  file(READ "${MARKS}/data/simple-icons.json" data)
  file(READ "${MARKS}/package.json" package)
  string(JSON version GET "${package}" version)
  set(version_text " ${version}")
else()
  message(WARNING "art: simple-icons is not installed (run npm ci in panel/internal/webui/web); "
                  "every logo is a lettered plate")
endif()

set(notes "The component logos are marks from the simple-icons package${version_text}, which is\n\
released under CC0-1.0 (below); a mark listed with a licence of its own is\n\
under that licence. The marks are trademarks of their owners.\n\n")
file(STRINGS "${ART_DIR}/logos.txt" lines ENCODING UTF-8 REGEX "^[^#]")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(GET fields 0 file)
  list(GET fields 1 slug)
  set(svg "")
  if(NOT slug STREQUAL "-" AND data AND EXISTS "${MARKS}/icons/${slug}.svg")
    string(FIND "${data}" "\"slug\":\"${slug}\"," at)
    if(at LESS 0)
      message(FATAL_ERROR "art: simple-icons lists no ${slug}")
    endif()
    string(SUBSTRING "${data}" ${at} 600 entry)
    string(FIND "${entry}" "{\"title\"" next)
    if(next GREATER 0)
      string(SUBSTRING "${entry}" 0 ${next} entry)
    endif()
    string(REGEX MATCH "\"hex\":\"([0-9A-Fa-f]+)\"" found "${entry}")
    set(hex "${CMAKE_MATCH_1}")
    file(READ "${MARKS}/icons/${slug}.svg" svg)
    string(REPLACE "<path " "<path fill=\"#${hex}\" " svg "${svg}")
    set(licence "CC0-1.0")
    if(entry MATCHES "\"license\":{\"type\":\"([^\"]+)\"")
      set(licence "${CMAKE_MATCH_1}")
    endif()
    string(REGEX MATCH "\"source\":\"([^\"]+)\"" found "${entry}")
    string(APPEND notes "${file}: simple-icons \"${slug}\", ${licence}, source ${CMAKE_MATCH_1}\n")
  elseif(NOT slug STREQUAL "-")
    string(SUBSTRING "${file}" 0 1 letter)
    string(TOUPPER "${letter}" letter)
    plate("${letter}" "5B6470" svg)
    string(APPEND notes "${file}: a lettered plate of our own\n")
  else()
    list(GET fields 2 letters)
    list(GET fields 3 colour)
    plate("${letters}" "${colour}" svg)
    string(APPEND notes "${file}: a lettered plate of our own\n")
  endif()
  render("${svg}" "${OUTPUT}/logos/${file}" 64)
endforeach()
if(EXISTS "${MARKS}/LICENSE.md")
  file(READ "${MARKS}/LICENSE.md" licence_text)
  string(APPEND notes "\n${licence_text}")
endif()
file(WRITE "${NOTES}" "${notes}")
file(REMOVE_RECURSE "${OUTPUT}/.svg")
