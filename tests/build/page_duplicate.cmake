# The page's build refuses a section that declares a top-level name another
# section declares too: joined into one script, it would stop the whole page
# or silently replace the other.
#   cmake -DUI_DIR=<ui> -DNODE=<node> -DWORK=<scratch folder> -P page_duplicate.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/ui")
file(COPY "${UI_DIR}/index.html" "${UI_DIR}/js" "${UI_DIR}/css" DESTINATION "${WORK}/ui")
file(CREATE_LINK "${UI_DIR}/node_modules" "${WORK}/ui/node_modules" SYMBOLIC)
get_filename_component(scripts "${CMAKE_CURRENT_LIST_DIR}/../../scripts" ABSOLUTE)

function(embed expect_ok what)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DUI_DIR=${WORK}/ui -DNODE=${NODE} -DOUT=${WORK}/ui.cpp
                          -P "${scripts}/embed.cmake"
                  RESULT_VARIABLE failed ERROR_VARIABLE err OUTPUT_QUIET)
  if(expect_ok AND failed)
    message(FATAL_ERROR "${what}: the page should build\n${err}")
  elseif(NOT expect_ok AND NOT failed)
    message(FATAL_ERROR "${what}: the page should not build")
  endif()
  set(err "${err}" PARENT_SCOPE)
endfunction()

embed(TRUE "the page as it is")

# Names inside functions and block-scoped ones are their own: the page builds.
file(WRITE "${WORK}/ui/js/77-late.js"
     "// a late section\nfunction late() {\n  function esc() {}\n  var toast;\n}\n{\n  let esc = 1;\n}\n")
embed(TRUE "names within a function or a block")

# Each declares, on its section's second line, a name 10-helpers.js declares at its top: the failure names both
# places. A classic script takes all but the first without a word, the later one replacing the earlier.
function(declared_twice text kind)
  file(WRITE "${WORK}/ui/js/77-late.js" "// a late section\n${text}\n")
  embed(FALSE "a second top-level name: ${text}")
  if(NOT err MATCHES "77-late\\.js:[23]: '(esc|toast)' \\(${kind}\\) is declared at the top of the page's script again\\; first at [^\n]*10-helpers\\.js:[0-9]+ \\(function\\)")
    message(FATAL_ERROR "the failure should name 77-late.js and 10-helpers.js for ${text}:\n${err}")
  endif()
endfunction()
declared_twice("const esc = (s) => s" "const")
declared_twice("function esc(s) {\n  return s\n}" "function")
declared_twice("var toast = 1" "var")
declared_twice("if (true) {\n  function toast() {}\n}" "function in a block")
declared_twice("for (var esc of []) {}" "var")

file(WRITE "${WORK}/ui/js/77-late.js" "// a late section\nfunction late() {\n")
embed(FALSE "an unclosed function")
if(NOT err MATCHES "77-late\\.js:[0-9]+: ")
  message(FATAL_ERROR "the failure should name 77-late.js:\n${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
