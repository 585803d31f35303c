# Helpers shared by every package's CMakeLists.txt.
#
#   tl_package(<target> SOURCES a.cpp b_linux.cpp DEPENDS common other_target)
#     A static library whose public headers sit in its own folder, included as
#     "<package>/<package>.hpp" (the include root is the tree's internal/ folder).
#
#   tl_test(<target> SOURCES a_test.cpp DEPENDS <package> LABELS unit [TIMEOUT s] [NETNS] [WHOLE])
#     A GoogleTest binary; every test case becomes a CTest test with the labels.
#     NETNS runs each case through tests/netns-run (private network, /tmp and
#     /etc/hosts), for tests that start real services on their real ports.
#     WHOLE makes the binary one CTest test instead, for cases that share a
#     fixture started once per binary (a server, say).

find_package(PkgConfig REQUIRED)

# Adds every folder below parent that has a CMakeLists.txt, in name order.
function(tl_add_subdirectories parent)
  file(GLOB children LIST_DIRECTORIES true "${parent}/*")
  list(SORT children)
  foreach(dir IN LISTS children)
    if(EXISTS "${dir}/CMakeLists.txt")
      add_subdirectory("${dir}")
    endif()
  endforeach()
endfunction()

function(tl_package target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  get_filename_component(internal_root "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
  target_include_directories(${target} PUBLIC "${internal_root}")
  target_link_libraries(${target} PUBLIC ${ARG_DEPENDS})
endfunction()

function(tl_test target)
  cmake_parse_arguments(ARG "NETNS;WHOLE" "TIMEOUT" "SOURCES;DEPENDS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${target} PRIVATE
    TL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_NETNS)
    # The emulator property makes CTest run each case inside the namespace.
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/tests/netns-run")
  endif()
  if(ARG_WHOLE)
    # A target name as the command runs through the emulator above, if any.
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  else()
    gtest_discover_tests(${target}
      PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Third-party libraries, found once.
pkg_check_modules(FYAML REQUIRED IMPORTED_TARGET libfyaml)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
