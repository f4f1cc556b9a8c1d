# Permission manifests and the main window's grant table. permissions.json is
# checked and resolved at build time by a host tool (which uses the real
# pattern parsers), so bad data or a bad game host fails the build, never the
# program.
# A cross build takes the generator from the host build.
if(WIN32)
  fenwo_host_tool(FENWO_GEN_PERMISSIONS fenwo_gen_permissions)
else()
  file(GLOB FENWO_ACL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/framework/src/acl/*.cpp)
  add_executable(fenwo_gen_permissions ${CMAKE_CURRENT_SOURCE_DIR}/config/tools/gen_permissions.cpp ${FENWO_ACL_SOURCES})
  target_include_directories(fenwo_gen_permissions PRIVATE
    ${PROJECT_SOURCE_DIR}/framework/include ${PROJECT_SOURCE_DIR}/framework/src ${PROJECT_SOURCE_DIR}/platform/include)
  target_link_libraries(fenwo_gen_permissions PRIVATE nlohmann_json::nlohmann_json)
  fenwo_warnings(fenwo_gen_permissions)
  set(FENWO_GEN_PERMISSIONS fenwo_gen_permissions)
  add_dependencies(fenwo_host_tools fenwo_gen_permissions)
endif()

set(FENWO_PERMISSIONS_DATA ${CMAKE_CURRENT_SOURCE_DIR}/config/tools/permissions.json)
set(FENWO_PERMISSIONS_CPP ${FENWO_GEN}/permission_data.cpp)
# Rewritten only when the host list changes, so a new list regenerates.
file(CONFIGURE OUTPUT ${FENWO_GEN}/game_hosts.txt CONTENT "${FENWO_GAME_HOSTS}\n")
set(FENWO_GAME_HOST_ARGS "")
foreach(host IN LISTS FENWO_GAME_HOSTS)
  list(APPEND FENWO_GAME_HOST_ARGS --game-host ${host})
endforeach()
add_custom_command(OUTPUT ${FENWO_PERMISSIONS_CPP}
  COMMAND ${FENWO_GEN_PERMISSIONS} --data ${FENWO_PERMISSIONS_DATA} ${FENWO_GAME_HOST_ARGS} --out ${FENWO_PERMISSIONS_CPP}
  DEPENDS ${FENWO_GEN_PERMISSIONS} ${FENWO_PERMISSIONS_DATA} ${FENWO_GEN}/game_hosts.txt
  COMMENT "Resolving permission manifests and grants"
  VERBATIM)
list(APPEND FENWO_GENERATED_SOURCES ${FENWO_PERMISSIONS_CPP})
