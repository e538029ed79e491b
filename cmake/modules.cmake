# The build states the layers (see tests/layers): one static library per folder, and
# each library sees only the headers of the libraries it declares.
#
# pelko_library(<folder> [PUBLIC <targets>...] [PRIVATE <targets>...])
#   pelko_<folder, '/' as '_'> from the folder's .cpp files (not recursive). Its
#   include view holds only the folder's own headers, under their repository path,
#   so "#include "<folder>/x.h"" compiles only where the library is linked.
#   PUBLIC: what the folder's headers include; PRIVATE: what only its sources include.
# pelko_backend(<folder> INTO <target> [PRIVATE <targets>...])
#   A backend subfolder (x11/, pulse/, libav/, posix/) compiled into its service's
#   library; its headers are visible to that library alone.
set(PELKO_LIBRARIES "" CACHE INTERNAL "")

function(_pelko_view folder out)
  string(REPLACE "/" "_" name "${folder}")
  set(view ${CMAKE_BINARY_DIR}/include-views/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view}/${folder})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  foreach(h ${headers})
    get_filename_component(file ${h} NAME)
    file(CREATE_LINK ${h} ${view}/${folder}/${file} SYMBOLIC)
  endforeach()
  set(${out} ${view} PARENT_SCOPE)
endfunction()

function(pelko_library folder)
  cmake_parse_arguments(L "" "" "PUBLIC;PRIVATE" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  set(target pelko_${name})
  _pelko_view(${folder} view)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")  # the executable's own
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${view})
    target_link_libraries(${target} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
    target_compile_options(${target} PRIVATE ${PELKO_WARNINGS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${view})
    target_link_libraries(${target} INTERFACE ${L_PUBLIC})
  endif()
  set(PELKO_LIBRARIES ${PELKO_LIBRARIES} ${target} CACHE INTERNAL "")
endfunction()

function(pelko_backend folder)
  cmake_parse_arguments(B "" "INTO" "PRIVATE" ${ARGN})
  _pelko_view(${folder} view)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  target_sources(${B_INTO} PRIVATE ${sources})
  target_include_directories(${B_INTO} PRIVATE ${view})
  target_link_libraries(${B_INTO} PRIVATE ${B_PRIVATE})
endfunction()

# One GoogleTest binary per folder of tests/unit (tests/unit/engine/capture ->
# pelko_engine_capture_tests). Tests are not layered: they link every library and
# may reach a backend's own headers.
function(pelko_unit_tests)
  include(GoogleTest)
  file(GLOB_RECURSE all_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/unit/*_test.cpp)
  set(dirs "")
  foreach(t ${all_tests})
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests/unit ${d})
    string(REPLACE "/" "_" name "${rel}")
    file(GLOB tests CONFIGURE_DEPENDS ${d}/*.cpp)
    add_executable(pelko_${name}_tests ${tests})
    target_include_directories(pelko_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR})
    target_link_libraries(pelko_${name}_tests PRIVATE ${PELKO_LIBRARIES} ${PELKO_TEST_LIBRARIES}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(pelko_${name}_tests PRIVATE PELKO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PELKO_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(pelko_${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endforeach()
endfunction()

# pelko_wayland_protocol(<target> <protocol.xml>)
#   The client code of a Wayland protocol, compiled into <target>; its header is visible to
#   <target> alone (as "<name>-client-protocol.h").
function(pelko_wayland_protocol target xml)
  get_filename_component(name ${xml} NAME_WE)
  set(dir ${CMAKE_BINARY_DIR}/wayland-protocols/${target})
  file(MAKE_DIRECTORY ${dir})
  add_custom_command(OUTPUT ${dir}/${name}-client-protocol.h ${dir}/${name}-protocol.c
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${dir}/${name}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${dir}/${name}-protocol.c
    DEPENDS ${xml} VERBATIM)
  target_sources(${target} PRIVATE ${dir}/${name}-client-protocol.h ${dir}/${name}-protocol.c)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
