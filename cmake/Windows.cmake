# The Windows configuration (cross-built with cmake/mingw-w64.cmake).
# nlohmann-json is header-only and GoogleTest builds from its Debian sources;
# tools that need host libraries come from a Linux build of this tree.

# Only the nlohmann folder is made visible: /usr/include as a whole would hand
# the cross compiler the host's C library headers.
set(FENWO_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
set(FENWO_NLOHMANN_DIR /usr/include/nlohmann CACHE PATH "nlohmann-json headers")
if(NOT EXISTS ${FENWO_NLOHMANN_DIR}/json.hpp)
  message(FATAL_ERROR "nlohmann-json headers not found in ${FENWO_NLOHMANN_DIR} (apt-get install nlohmann-json3-dev)")
endif()
file(MAKE_DIRECTORY ${FENWO_HOST_INCLUDE})
file(CREATE_LINK ${FENWO_NLOHMANN_DIR} ${FENWO_HOST_INCLUDE}/nlohmann SYMBOLIC)
add_library(fenwo_nlohmann_json INTERFACE)
target_include_directories(fenwo_nlohmann_json SYSTEM INTERFACE ${FENWO_HOST_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS fenwo_nlohmann_json)

if(FENWO_TESTS)
  set(FENWO_GOOGLETEST_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${FENWO_GOOGLETEST_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Generators run on the build machine, so they are taken from a Linux build.
set(FENWO_HOST_BUILD_DIR "" CACHE PATH "A Linux build of this tree that holds the host generators")
function(fenwo_host_tool var name)
  find_program(${var} ${name} PATHS ${FENWO_HOST_BUILD_DIR} PATH_SUFFIXES app app/config platform
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ${var})
    message(FATAL_ERROR "${name} not found in FENWO_HOST_BUILD_DIR='${FENWO_HOST_BUILD_DIR}': "
                        "build it in a Linux build first (cmake --build build --target ${name})")
  endif()
endfunction()
