# Labels and time limits for the GoogleTest cases, read by ctest once
# their names are known (after the list that gtest_discover_tests
# writes).  The labels say why a test is left out somewhere:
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
set(equalize_labels
  "slow:^(Spool\\.(ThreadsUnderMemoryLimitsGiveOneOutcome|StreamsUnderMemoryLimitsGiveOneOutcome)|Reread\\.MeddlingBetweenThePasses|IntegerForm\\.EveryPixelAndEntryAtMaxval255)$"
  "heavy:^(IntegerForm\\.EveryPixelAndEntryAtMaxval255|Reread\\.TallSparseImage)$"
  "memory:^(Reader\\.ClaimsCostOnlyWhatArrives|Clahe\\.EndsAlikeOnAnyNumberOfThreadsUnderALimit|Memory\\.(PeakIsTheRasterAndLittleMore|StreamFlatOverItsLength|StackOfManyImagesWithinItsBound)|Spool\\.(LargeImageThroughAPipeHoldsTheBound|StackThroughAPipeKeepsTheStreamOnce|ThreadsUnderMemoryLimitsGiveOneOutcome|StreamsUnderMemoryLimitsGiveOneOutcome|BytesAfterAnImageOnAPipeChangeNothingUnderALimit|SmallImagesFromAFileNeedNoTemporaryFile|EndlessDataEndsAtTheLimit))$"
  "single-thread:^Colour/Vectors\\.FastPathsMatchThePlainProcedure/.*$")

foreach(test IN LISTS equalize_tests_TESTS)
  # A parameterised case's name ends with its parameter, after spaces.
  string(REGEX REPLACE " .*" "" name "${test}")
  set(labels "")
  foreach(entry IN LISTS equalize_labels)
    string(REGEX MATCH "^[^:]*" label "${entry}")
    string(REGEX REPLACE "^[^:]*:" "" pattern "${entry}")
    if(name MATCHES "${pattern}")
      list(APPEND labels ${label})
    endif()
  endforeach()
  set(timeout 600)
  list(FIND labels slow slow_at)
  if(slow_at GREATER -1)
    set(timeout 1800)
  endif()
  set_tests_properties("${test}" PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
endforeach()
