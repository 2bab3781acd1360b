# Every directory directly below internal/statemgmt/stdlib/ is a resource
# module named in modules.inc, except common/, which holds the libraries the
# modules share. A helper dropped next to the modules would otherwise look
# like one to every reader of the tree.
#
#   zeltra_stdlib_layout(<stdlib dir> <modules.inc> <modules var> <problems var>)
#
# sets <modules var> to the module directories in table order and
# <problems var> to one line per breach of the rule (empty when none).
function(zeltra_stdlib_layout stdlib_dir table modules_var problems_var)
  set(modules)
  set(problems)
  get_filename_component(table_name ${table} NAME)
  file(STRINGS ${table} lines REGEX "^ZELTRA_MODULE\\(")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ZELTRA_MODULE\\(\"[^\"]+\", *([A-Za-z0-9_]+)\\)$")
      list(APPEND modules ${CMAKE_MATCH_1})
    else()
      list(APPEND problems "${table_name}: cannot read the line \"${line}\"")
    endif()
  endforeach()

  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${stdlib_dir} ${stdlib_dir}/*)
  list(SORT entries)
  set(dirs)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${stdlib_dir}/${entry} AND NOT entry STREQUAL "common")
      list(APPEND dirs ${entry})
      if(NOT entry IN_LIST modules)
        list(APPEND problems
          "${entry}/ is not a module in ${table_name} (libraries the modules share go to common/${entry}/)")
      endif()
    endif()
  endforeach()
  foreach(module IN LISTS modules)
    if(NOT module IN_LIST dirs)
      list(APPEND problems "${table_name} names the module directory ${module}/, which does not exist")
    endif()
  endforeach()

  set(${modules_var} ${modules} PARENT_SCOPE)
  set(${problems_var} ${problems} PARENT_SCOPE)
endfunction()
