# zavrix_add_test(): the one way a test is declared, so that every test of a layer (the folder
# it sits in: tests/web, tests/mqtt, bridge/tests, ...) is named "<layer>.<something>" and
# carries the label <layer>. `ctest -L web` and `ctest -R '^web\.'` then select the same tests.
#
#   zavrix_add_test(GTEST <target> [DISCOVERY_TIMEOUT <seconds>] [<property options>])
#       Each GoogleTest case becomes "<layer>.<Suite>.<Case>" (gtest_discover_tests).
#   zavrix_add_test(QTEST <target> [NAME <name>] [CASES <case>...] [<property options>])
#       A Qt Test program: one test "<layer>.<name>" running every case, or with CASES one test
#       "<layer>.<name>.<case>" per case, so that a case the machine cannot run shows as skipped.
#       NAME defaults to the target without its "test_" start.
#   zavrix_add_test(NAME <name> COMMAND <command> [<arg>...] [<property options>])
#       A script or any other program: one test "<layer>.<name>".
#
# Property options, set on every test the call declares:
#   TIMEOUT <seconds>  SKIP_RETURN_CODE <code>  SKIP_REGULAR_EXPRESSION <regex>...
#   RESOURCE_LOCK <lock>...  FIXTURES_SETUP <fixture>...  FIXTURES_REQUIRED <fixture>...
#   FIXTURES_CLEANUP <fixture>...  ENVIRONMENT <VAR=value>...  WORKING_DIRECTORY <dir>
#   PROPERTIES <name> <value> ...   (any other single-valued test property)
# and LAYER <layer> where the folder's name is not the layer.

include_guard(GLOBAL)
include(GoogleTest)

# The layer of the folder being read: tests/<layer>/, or <layer>/tests/ (the bridge's).
function(_zavrix_test_layer out)
  get_filename_component(folder "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  if(folder STREQUAL "tests")
    get_filename_component(parent "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
    get_filename_component(folder "${parent}" NAME)
  endif()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

function(zavrix_add_test)
  set(flags)
  set(single GTEST QTEST NAME LAYER DISCOVERY_TIMEOUT TIMEOUT SKIP_RETURN_CODE WORKING_DIRECTORY)
  set(multi CASES COMMAND SKIP_REGULAR_EXPRESSION RESOURCE_LOCK FIXTURES_SETUP FIXTURES_REQUIRED
            FIXTURES_CLEANUP ENVIRONMENT PROPERTIES)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "${flags}" "${single}" "${multi}")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zavrix_add_test: unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  set(kinds 0)
  foreach(kind GTEST QTEST COMMAND)
    if(DEFINED ARG_${kind})
      math(EXPR kinds "${kinds} + 1")
    endif()
  endforeach()
  if(NOT kinds EQUAL 1)
    message(FATAL_ERROR "zavrix_add_test: give exactly one of GTEST <target>, QTEST <target> "
                        "and NAME <name> COMMAND ...")
  endif()

  if(ARG_LAYER)
    set(layer "${ARG_LAYER}")
  else()
    _zavrix_test_layer(layer)
  endif()

  # Single-valued properties as name/value pairs; the list-valued ones are set one by one
  # below, because a list cannot pass through a PROPERTIES pair list.
  set(pairs LABELS "${layer}")
  foreach(property TIMEOUT SKIP_RETURN_CODE WORKING_DIRECTORY)
    if(DEFINED ARG_${property})
      list(APPEND pairs ${property} "${ARG_${property}}")
    endif()
  endforeach()
  list(APPEND pairs ${ARG_PROPERTIES})
  set(lists SKIP_REGULAR_EXPRESSION RESOURCE_LOCK FIXTURES_SETUP FIXTURES_REQUIRED
            FIXTURES_CLEANUP ENVIRONMENT)

  if(DEFINED ARG_GTEST)
    foreach(property ${lists})
      if(DEFINED ARG_${property})
        list(LENGTH ARG_${property} count)
        if(count GREATER 1)
          message(FATAL_ERROR "zavrix_add_test(GTEST ${ARG_GTEST}): ${property} takes one value "
                              "for discovered tests")
        endif()
        list(APPEND pairs ${property} "${ARG_${property}}")
      endif()
    endforeach()
    set(discovery)
    if(DEFINED ARG_DISCOVERY_TIMEOUT)
      set(discovery DISCOVERY_TIMEOUT ${ARG_DISCOVERY_TIMEOUT})
    endif()
    gtest_discover_tests(${ARG_GTEST} TEST_PREFIX "${layer}." ${discovery} PROPERTIES ${pairs})
    return()
  endif()

  set(names)
  if(DEFINED ARG_QTEST)
    set(name "${ARG_NAME}")
    if(NOT name)
      string(REGEX REPLACE "^test_" "" name "${ARG_QTEST}")
    endif()
    if(ARG_CASES)
      foreach(case ${ARG_CASES})
        add_test(NAME ${layer}.${name}.${case} COMMAND ${ARG_QTEST} ${case})
        list(APPEND names ${layer}.${name}.${case})
      endforeach()
    else()
      add_test(NAME ${layer}.${name} COMMAND ${ARG_QTEST})
      list(APPEND names ${layer}.${name})
    endif()
  else()
    if(NOT ARG_NAME)
      message(FATAL_ERROR "zavrix_add_test: a COMMAND test needs NAME <name>")
    endif()
    add_test(NAME ${layer}.${ARG_NAME} COMMAND ${ARG_COMMAND})
    list(APPEND names ${layer}.${ARG_NAME})
  endif()

  set_tests_properties(${names} PROPERTIES ${pairs})
  foreach(property ${lists})
    if(DEFINED ARG_${property})
      set_property(TEST ${names} PROPERTY ${property} ${ARG_${property}})
    endif()
  endforeach()
endfunction()
