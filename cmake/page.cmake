# The page: built by Vite into ${PAGE_DIST}, then every file Brotli-compressed into
# a generated C++ table that the host serves from memory.
set(PAGE_DIST ${CMAKE_BINARY_DIR}/ui-dist)
set(PAGE_CPP ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)

add_executable(pelko_embed tools/embed_page.cpp)
target_link_libraries(pelko_embed PRIVATE PkgConfig::BROTLI)

file(GLOB_RECURSE PAGE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/ui/src/*
  ${CMAKE_SOURCE_DIR}/ui/public/*)
list(APPEND PAGE_SOURCES
  ${CMAKE_SOURCE_DIR}/ui/index.html
  ${CMAKE_SOURCE_DIR}/ui/package.json
  ${CMAKE_SOURCE_DIR}/ui/vite.config.ts)

if(PELKO_BUILD_UI)
  add_custom_command(
    OUTPUT ${PAGE_CPP}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-page.sh ${PAGE_DIST}
    COMMAND pelko_embed ${PAGE_DIST} ${PAGE_CPP}
    DEPENDS pelko_embed ${PAGE_SOURCES} ${CMAKE_SOURCE_DIR}/scripts/build-page.sh
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
    COMMENT "Building and embedding the page"
    VERBATIM)
else()
  add_custom_command(
    OUTPUT ${PAGE_CPP}
    COMMAND pelko_embed ${CMAKE_SOURCE_DIR}/ui/dist ${PAGE_CPP}
    DEPENDS pelko_embed
    VERBATIM)
endif()

add_library(pelko_page STATIC ${PAGE_CPP})
target_link_libraries(pelko_page PRIVATE pelko_host)
# The host serves the page; linking it here keeps the archive order right.
target_link_libraries(pelko_host PUBLIC pelko_page)
