# Turns text files into C++ string constants: file foo-bar.js becomes
# NAMESPACE::FOO_BAR_JS. Runs at build time (cmake -P); FILES is a
# |-separated list. Bytes are kept exactly (CR LF included). For each name in
# the |-separated SUBST list, "@NAME@" is replaced by the value of SUBST_NAME.
string(REPLACE "|" ";" FILES "${FILES}")
string(REPLACE "|" ";" SUBST "${SUBST}")

function(to_byte_list text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

set(content "// Generated at build time. Do not edit.\n#include <string_view>\nnamespace ${NAMESPACE} {\n")
foreach(f IN LISTS FILES)
  get_filename_component(name "${f}" NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  string(TOUPPER "${name}" ident)
  string(REGEX REPLACE "[^A-Z0-9]" "_" ident "${ident}")
  file(READ "${f}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  foreach(var IN LISTS SUBST)
    to_byte_list("@${var}@" from)
    to_byte_list("${SUBST_${var}}" to)
    string(REPLACE "${from}" "${to}" bytes "${bytes}")
  endforeach()
  string(REGEX MATCHALL "'," commas "${bytes}")
  list(LENGTH commas len)
  string(APPEND content "static const char ${ident}_DATA[] = {${bytes} 0};\nextern const std::string_view ${ident}{${ident}_DATA, ${len}};\n")
endforeach()
string(APPEND content "}\n")
file(WRITE "${OUT}" "${content}")
