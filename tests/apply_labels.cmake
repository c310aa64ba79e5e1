# Read by ctest after the cases of a GoogleTest program are known (the
# list that gtest_discover_tests() writes): each case takes the labels
# that its source declares (tests/labels.cmake), from the table written
# beside the program, and the time limit they give.
#
#   equalize_labelled_target  the program, whose cases are in
#                             ${equalize_labelled_target}_TESTS
#   equalize_labelled         "Suite.Name:label" entries
include(${CMAKE_CURRENT_LIST_DIR}/labels.cmake)
set(equalize_unapplied "${equalize_labelled}")
foreach(test IN LISTS ${equalize_labelled_target}_TESTS)
  # A parameterised case is named Prefix/Suite.Name/Parameter, and may be
  # followed by its value after spaces: its labels are Suite.Name's.
  string(REGEX REPLACE " .*" "" name "${test}")
  if(name MATCHES "^[^/]+/([^/]+)/[^/]+$")
    set(name "${CMAKE_MATCH_1}")
  endif()
  set(labels "")
  foreach(entry IN LISTS equalize_labelled)
    string(REGEX REPLACE ":.*" "" labelled "${entry}")
    if(labelled STREQUAL name)
      string(REGEX REPLACE "^[^:]*:" "" label "${entry}")
      list(APPEND labels ${label})
      list(REMOVE_ITEM equalize_unapplied "${entry}")
    endif()
  endforeach()
  equalize_timeout(timeout "${labels}")
  set_tests_properties("${test}" PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
endforeach()
# A label that reaches no case would be lost without a word: a marker
# whose case the program does not have.
list(LENGTH ${equalize_labelled_target}_TESTS discovered)
if(discovered GREATER 0 AND NOT equalize_unapplied STREQUAL "")
  message(FATAL_ERROR "labels declared for no case of ${equalize_labelled_target}: "
    "${equalize_unapplied}")
endif()
