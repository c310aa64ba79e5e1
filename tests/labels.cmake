# Labels and time limits of the tests.  The labels say why a test is left
# out somewhere:
#
#   slow           a quarter of a minute or more on its own natively; a
#                  longer time limit
#   heavy          moves gigabytes or sweeps 2^32 cases: left out under an
#                  emulator and under ThreadSanitizer
#   memory         measures the process's own memory or address space,
#                  which under an emulator is mostly the emulator's: left
#                  out there
#   single-thread  runs no threads, so ThreadSanitizer has nothing to look
#                  at: left out there
#
# Every test has a time limit: 1800 s for a slow one (it may run ten
# times slower under a sanitizer or an emulator), 600 s for the others.
#
# A GoogleTest case declares its labels in its own source, on the line
# directly above its TEST or TEST_P line, so that they go wherever it
# goes and whatever it is called:
#
#   /* labels: memory slow */
#   TEST(Spool, ThreadsUnderMemoryLimitsGiveOneOutcome)
#
# A TEST_P's labels are every instance's.  The build reads the markers
# when it is configured (equalize_declared_labels() below) and writes a
# table of them beside the test program, which ctest applies to the cases
# it discovers (apply_labels.cmake).  A marker that is not directly above
# a test, one not written as above, or a label not in this list, fails
# the configuration; a marker above a case that the built program does
# not list fails ctest.  Other tests take theirs with equalize_labels().
set(equalize_known_labels slow heavy memory single-thread)

# The time limit of a test with `labels`, in `out`.  (ctest reads this
# too, under its old policies: no IN_LIST.)
function(equalize_timeout out labels)
  list(FIND labels slow slow_at)
  if(slow_at GREATER -1)
    set(${out} 1800 PARENT_SCOPE)
  else()
    set(${out} 600 PARENT_SCOPE)
  endif()
endfunction()

# Stops the configuration unless every one of `labels` is known.
function(equalize_check_labels where labels)
  foreach(label IN LISTS labels)
    if(NOT label IN_LIST equalize_known_labels)
      list(JOIN equalize_known_labels ", " known)
      message(FATAL_ERROR "${where}: unknown test label \"${label}\" (known: "
        "${known}; tests/labels.cmake says what each means)")
    endif()
  endforeach()
endfunction()

# The labels and the time limit of a test added with add_test().
function(equalize_labels test)
  equalize_check_labels("test ${test}" "${ARGN}")
  equalize_timeout(timeout "${ARGN}")
  set_tests_properties(${test} PROPERTIES LABELS "${ARGN}" TIMEOUT ${timeout})
endfunction()

# The markers of one source file, appended to the list named `out` as
# "Suite.Name:label" entries.
function(equalize_read_markers source out)
  set(entries "${${out}}")
  file(STRINGS ${source} lines)
  set(number 0)
  set(pending "")
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT pending STREQUAL "")
      if(NOT line MATCHES "^TEST(_P|_F)?\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\)$")
        message(FATAL_ERROR "${source}:${marker_line}: the labels \"${pending}\" "
          "are not directly above a TEST, TEST_F or TEST_P line")
      endif()
      foreach(label IN LISTS pending)
        list(APPEND entries "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}:${label}")
      endforeach()
      set(pending "")
    endif()
    if(NOT line MATCHES "labels?:")
      continue()
    endif()
    if(line MATCHES "^/\\* labels:(( [a-z-]+)+) \\*/$")
      string(STRIP "${CMAKE_MATCH_1}" labels)
      string(REPLACE " " ";" pending "${labels}")
      equalize_check_labels("${source}:${number}" "${pending}")
      set(marker_line ${number})
    elseif(line MATCHES "^[ \t]*(/\\*|\\*|//)[ \t]*labels?:")
      message(FATAL_ERROR "${source}:${number}: a label marker is written "
        "\"/* labels: NAME... */\" alone on its line, not \"${line}\"")
    endif()
  endforeach()
  if(NOT pending STREQUAL "")
    message(FATAL_ERROR "${source}:${marker_line}: the labels \"${pending}\" "
      "are not directly above a TEST, TEST_F or TEST_P line")
  endif()
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

# The labels declared in the sources of the GoogleTest program `target`,
# applied to its cases by ctest once gtest_discover_tests() has listed
# them.  Call it after gtest_discover_tests(), in the same directory.
function(equalize_declared_labels target)
  set(declared "")
  foreach(source IN LISTS ARGN)
    get_filename_component(path ${source} ABSOLUTE)
    # A marker changed is read again by the next build.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    equalize_read_markers(${path} declared)
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${file}
    "# Written by tests/labels.cmake from the markers in ${target}'s sources.\n"
    "set(equalize_labelled_target ${target})\n"
    "set(equalize_labelled \"${declared}\")\n"
    "include(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/apply_labels.cmake)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
