# Turns files into byte arrays of one generated source file, so the
# executable needs no file of the source tree at run time. Two uses:
#
# -DUI_DIR=… -DNODE=… -DOUT=…: the page, looked up with assets::find:
#   index.html             as it is
#   app.js / app.css       the section files of ui/js and ui/css, joined in name order;
#                          ui/js/00-schema.json, the ontology schema, joins as the
#                          section scripts/schema-section.mjs writes from it;
#                          the joined script is parsed (scripts/page-check.mjs),
#                          and a section that breaks it, or declares a top-level
#                          name another place declares too, fails the build
#   supabase.js            the pinned browser client from ui/node_modules
#   logo/*.png, photo/*.jpg the skin pictures
#
# -DSCHEMA=… -DOUT=…: the ontology schema's source as onto::schema_source().

# Sets <var> to the bytes of a file as a C array initialiser (with a closing
# zero) and <var>_size to their number.
function(bytes_of path var)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR n "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${var} "{${bytes}0}" PARENT_SCOPE)
  set(${var}_size ${n} PARENT_SCOPE)
endfunction()

function(write_if_changed body)
  file(WRITE "${OUT}.new" "${body}")
  file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
endfunction()

if(DEFINED SCHEMA)
  bytes_of("${SCHEMA}" schema)
  write_if_changed("#include \"agents/onto_model.hpp\"\nnamespace corvantis::onto {\nnamespace {\n\
const unsigned char kSchema[] = ${schema};\n}\nstd::string_view schema_source() {\n\
  return {reinterpret_cast<const char*>(kSchema), ${schema_size}};\n}\n}\n")
  return()
endif()

set(sup "${UI_DIR}/node_modules/@supabase/supabase-js/dist/umd/supabase.js")
if(NOT EXISTS "${sup}")
  message(FATAL_ERROR "${sup} is missing: run scripts/deps (it installs the page's npm package)")
endif()
get_filename_component(gen "${OUT}" DIRECTORY)

function(join_folder folder ext out)
  file(GLOB parts "${UI_DIR}/${folder}/*.${ext}")
  if(ext STREQUAL "js")
    file(GLOB data "${UI_DIR}/${folder}/*.json")
    list(APPEND parts ${data})
  endif()
  list(SORT parts)
  file(WRITE "${out}" "")
  set(joined "")
  foreach(p IN LISTS parts)
    if(p MATCHES "\\.json$")
      get_filename_component(section "${p}" NAME_WE)
      set(section "${gen}/${section}.${ext}")
      execute_process(COMMAND "${NODE}" "${CMAKE_CURRENT_LIST_DIR}/schema-section.mjs" "${p}" "${section}"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "${p}: the page's section could not be written from it")
      endif()
      set(p "${section}")
    endif()
    list(APPEND joined "${p}")
    file(READ "${p}" text)
    file(APPEND "${out}" "${text}")
    # A section that does not end its last line must not glue onto the next.
    string(REGEX MATCH "\n$" nl "${text}")
    if(NOT nl)
      file(APPEND "${out}" "\n")
    endif()
  endforeach()
  if(ext STREQUAL "js")
    execute_process(COMMAND "${NODE}" "${CMAKE_CURRENT_LIST_DIR}/page-check.mjs" "${UI_DIR}" "${out}" ${joined}
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "the page's script does not parse (above)")
    endif()
  endif()
endfunction()

join_folder(js js "${gen}/app.js")
join_folder(css css "${gen}/app.css")

set(entries "index.html=${UI_DIR}/index.html" "app.css=${gen}/app.css" "app.js=${gen}/app.js"
            "supabase.js=${sup}")
file(GLOB pictures RELATIVE "${UI_DIR}" "${UI_DIR}/logo/*.png" "${UI_DIR}/photo/*.jpg")
list(SORT pictures)
foreach(p IN LISTS pictures)
  list(APPEND entries "${p}=${UI_DIR}/${p}")
endforeach()

set(body "#include \"web/assets.hpp\"\n#include <array>\nnamespace corvantis::assets {\nnamespace {\n")
set(table "")
set(i 0)
foreach(e IN LISTS entries)
  string(FIND "${e}" "=" eq)
  string(SUBSTRING "${e}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${e}" ${from} -1 path)
  bytes_of("${path}" file)
  string(APPEND body "const unsigned char f${i}[] = ${file};\n")
  string(APPEND table "    Asset{\"${name}\", std::string_view(reinterpret_cast<const char*>(f${i}), ${file_size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}\nstd::span<const Asset> all() {\n  static const Asset table[] = {\n${table}    Asset{\"\", {}}};\n  return {table, ${i}};\n}\n}\n")
write_if_changed("${body}")
