# Turns the page into byte arrays of one generated source file, so the
# executable serves its page without reading the source tree:
#   index.html             as it is
#   app.js / app.css       the section files of ui/js and ui/css, joined in name order
#   supabase.js            the pinned browser client from ui/node_modules
#   logo/*.png, photo/*.jpg the skin pictures
set(sup "${UI_DIR}/node_modules/@supabase/supabase-js/dist/umd/supabase.js")
if(NOT EXISTS "${sup}")
  message(FATAL_ERROR "${sup} is missing: run scripts/deps (it installs the page's npm package)")
endif()

function(join_folder folder ext out)
  file(GLOB parts "${UI_DIR}/${folder}/*.${ext}")
  list(SORT parts)
  file(WRITE "${out}" "")
  foreach(p IN LISTS parts)
    file(READ "${p}" text)
    file(APPEND "${out}" "${text}")
    # A section that does not end its last line must not glue onto the next.
    string(REGEX MATCH "\n$" nl "${text}")
    if(NOT nl)
      file(APPEND "${out}" "\n")
    endif()
  endforeach()
endfunction()

get_filename_component(gen "${OUT}" DIRECTORY)
join_folder(js js "${gen}/app.js")
join_folder(css css "${gen}/app.css")

set(entries "index.html=${UI_DIR}/index.html" "app.css=${gen}/app.css" "app.js=${gen}/app.js"
            "supabase.js=${sup}")
file(GLOB pictures RELATIVE "${UI_DIR}" "${UI_DIR}/logo/*.png" "${UI_DIR}/photo/*.jpg")
list(SORT pictures)
foreach(p IN LISTS pictures)
  list(APPEND entries "${p}=${UI_DIR}/${p}")
endforeach()

set(body "#include \"core/assets.hpp\"\n#include <array>\nnamespace corvantis::assets {\nnamespace {\n")
set(table "")
set(i 0)
foreach(e IN LISTS entries)
  string(FIND "${e}" "=" eq)
  string(SUBSTRING "${e}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${e}" ${from} -1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR n "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char f${i}[] = {${bytes}0};\n")
  string(APPEND table "    Asset{\"${name}\", std::string_view(reinterpret_cast<const char*>(f${i}), ${n})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "}\nstd::span<const Asset> all() {\n  static const Asset table[] = {\n${table}    Asset{\"\", {}}};\n  return {table, ${i}};\n}\n}\n")
file(WRITE "${OUT}.new" "${body}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
