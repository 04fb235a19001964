# The operator's page: its files in server/monitor/page, compiled in as PageAssets()
# (server/monitor/page_assets.h). Sets PELMORA_PAGE_SOURCES (the generated .cc) and
# PELMORA_PAGE_DIR (the files, for the test that compares them with what was embedded).
include(${CMAKE_SOURCE_DIR}/cmake/EmbedFiles.cmake)
set(PELMORA_PAGE_DIR ${CMAKE_SOURCE_DIR}/server/monitor/page)
set(PELMORA_PAGE_SOURCES)
pelmora_embed_files(PELMORA_PAGE_SOURCES
  OUTPUT ${CMAKE_BINARY_DIR}/generated/page_assets.cc
  HEADER server/monitor/page_assets.h
  FUNCTION PageAssets
  ASSETS
    / ${PELMORA_PAGE_DIR}/index.html
    /login ${PELMORA_PAGE_DIR}/login.html
    /page.css ${PELMORA_PAGE_DIR}/page.css
    /page.js ${PELMORA_PAGE_DIR}/page.js)
