# The page's build refuses a section that declares a top-level name another
# section declares too: joined into one script, it would stop the whole page.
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

# Two lines into a section, so the reported line is that section's own.
file(WRITE "${WORK}/ui/js/77-late.js" "// a late section\nconst esc = (s) => s;\n")
embed(FALSE "a second top-level esc")
if(NOT err MATCHES "77-late\\.js:2: Identifier 'esc' has already been declared")
  message(FATAL_ERROR "the failure should name 77-late.js line 2:\n${err}")
endif()

file(WRITE "${WORK}/ui/js/77-late.js" "// a late section\nfunction late() {\n")
embed(FALSE "an unclosed function")
if(NOT err MATCHES "77-late\\.js:[0-9]+: ")
  message(FATAL_ERROR "the failure should name 77-late.js:\n${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
