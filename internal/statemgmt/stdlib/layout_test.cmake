# Checks zeltra_stdlib_layout on small trees made under WORK_DIR:
#   cmake -DWORK_DIR=<scratch dir> -P layout_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/layout.cmake)
if(NOT WORK_DIR)
  message(FATAL_ERROR "set WORK_DIR to a scratch directory")
endif()

set(failures 0)
# expect_layout(NAME <case> DIRS <dir>... TABLE <modules.inc text>
#               MODULES <want>... PROBLEMS <want>...)
function(expect_layout)
  cmake_parse_arguments(C "" "NAME;TABLE" "DIRS;MODULES;PROBLEMS" ${ARGN})
  set(root ${WORK_DIR}/${C_NAME})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(d IN LISTS C_DIRS)
    file(MAKE_DIRECTORY ${root}/${d})
  endforeach()
  file(WRITE ${root}/modules.inc "${C_TABLE}")
  # Plain files beside the modules are none of the rule's business.
  file(WRITE ${root}/stdlib.cpp "")
  zeltra_stdlib_layout(${root} ${root}/modules.inc modules problems)
  if(NOT "${modules}" STREQUAL "${C_MODULES}")
    message(SEND_ERROR "${C_NAME}: modules\n  got  ${modules}\n  want ${C_MODULES}")
    math(EXPR failures "${failures} + 1")
  endif()
  if(NOT "${problems}" STREQUAL "${C_PROBLEMS}")
    message(SEND_ERROR "${C_NAME}: problems\n  got  ${problems}\n  want ${C_PROBLEMS}")
    math(EXPR failures "${failures} + 1")
  endif()
  file(REMOVE_RECURSE ${root})
  set(failures ${failures} PARENT_SCOPE)
endfunction()

set(table "// comment lines and blank lines are skipped\n\nZELTRA_MODULE(\"archive\", archive)\nZELTRA_MODULE(\"package\", pkg)\n")

expect_layout(NAME modules_and_common
  DIRS archive pkg common common/bootfile
  TABLE "${table}"
  MODULES archive pkg)
expect_layout(NAME helper_beside_the_modules
  DIRS archive pkg bootfile common
  TABLE "${table}"
  MODULES archive pkg
  PROBLEMS "bootfile/ is not a module in modules.inc (libraries the modules share go to common/bootfile/)")
expect_layout(NAME key_is_not_the_directory
  DIRS archive package
  TABLE "${table}"
  MODULES archive pkg
  PROBLEMS "package/ is not a module in modules.inc (libraries the modules share go to common/package/)"
           "modules.inc names the module directory pkg/, which does not exist")
expect_layout(NAME unreadable_line
  DIRS archive
  TABLE "ZELTRA_MODULE(\"archive\", archive)\nZELTRA_MODULE(archive)\n"
  MODULES archive
  PROBLEMS "modules.inc: cannot read the line \"ZELTRA_MODULE(archive)\"")
expect_layout(NAME no_common_needed
  DIRS archive pkg
  TABLE "${table}"
  MODULES archive pkg)

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layout expectation(s) failed")
endif()
