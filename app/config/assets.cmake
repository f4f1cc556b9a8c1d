# Local web assets (src/) and the default window icon, compiled in.
# gen_assets Brotli-compresses each asset at build time and draws the icon; the
# generated source holds the streams in slot order.
# A cross build takes the generator from the host build.
if(WIN32)
  fenwo_host_tool(FENWO_GEN_ASSETS fenwo_gen_assets)
else()
  add_executable(fenwo_gen_assets ${CMAKE_CURRENT_LIST_DIR}/tools/gen_assets.cpp)
  target_link_libraries(fenwo_gen_assets PRIVATE PkgConfig::BROTLI)
  fenwo_warnings(fenwo_gen_assets)
  set(FENWO_GEN_ASSETS fenwo_gen_assets)
  add_dependencies(fenwo_host_tools fenwo_gen_assets)
endif()

set(FENWO_ASSET_DIR ${PROJECT_SOURCE_DIR}/src)
set(FENWO_ASSET_FILES
  ${FENWO_ASSET_DIR}/main.js
  ${FENWO_ASSET_DIR}/index.html
  ${FENWO_ASSET_DIR}/styles.css)
set(FENWO_ASSETS_CPP ${FENWO_GEN}/embedded_assets.cpp)
add_custom_command(OUTPUT ${FENWO_ASSETS_CPP}
  COMMAND ${FENWO_GEN_ASSETS} sources ${FENWO_ASSETS_CPP}
          /main.js=${FENWO_ASSET_DIR}/main.js
          /index.html=${FENWO_ASSET_DIR}/index.html
          /styles.css=${FENWO_ASSET_DIR}/styles.css
  DEPENDS ${FENWO_GEN_ASSETS} ${FENWO_ASSET_FILES}
          ${CMAKE_CURRENT_LIST_DIR}/tools/window_icon.hpp
          ${CMAKE_CURRENT_LIST_DIR}/embedded_assets.hpp
  COMMENT "Compressing local assets and drawing the window icon"
  VERBATIM)
list(APPEND FENWO_GENERATED_SOURCES ${FENWO_ASSETS_CPP})
