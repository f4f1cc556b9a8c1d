# The main window's compiled-in configuration and page script, embedded at
# build time with the build settings filled in.
set(INIT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/utils/init)
set(INIT_CPP ${FENWO_GEN}/init_texts.cpp)
add_custom_command(OUTPUT ${INIT_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${INIT_CPP} -DNAMESPACE=fenwo::texts
          "-DFILES=${INIT_DIR}/main_window_config.json.in|${INIT_DIR}/page_init_script.js"
          "-DSUBST=FENWO_START_URL|FENWO_ANALYTICS_HOST|FENWO_ANALYTICS_ID"
          "-DSUBST_FENWO_START_URL=${FENWO_START_URL}"
          "-DSUBST_FENWO_ANALYTICS_HOST=${FENWO_ANALYTICS_HOST}"
          "-DSUBST_FENWO_ANALYTICS_ID=${FENWO_ANALYTICS_ID}"
          -P ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
  DEPENDS ${INIT_DIR}/main_window_config.json.in ${INIT_DIR}/page_init_script.js
          ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
  VERBATIM)
list(APPEND FENWO_GENERATED_SOURCES ${INIT_CPP})
