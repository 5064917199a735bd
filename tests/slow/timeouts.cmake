# Read by ctest after the slow program's tests are defined: the drawings that take longer than its
# time-out (57 to 133 s under a loaded `ctest -L slow -j 4`) get about four to five times their time.
foreach(t IN LISTS test_slow_TESTS)
  if(t MATCHES "^(MingImageDrawTest\\.|MiniMaxH3VAEFull\\.PublishedRunnerWithQuantisedDecoder$|MiniMaxH3Draw\\.|PiDDraw\\.|WanFullWidthTest\\.The1_3BNetworkFromAQ8FileMatchesTorch$|VideoPipelineDraw\\.)")
    set_tests_properties(${t} PROPERTIES TIMEOUT 600)
  endif()
endforeach()
