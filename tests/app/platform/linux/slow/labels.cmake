# Read by ctest: the many-window tests are slow as well as gui (a list of labels does not survive the
# test discovery, so it is set here).
set_tests_properties(AssistantWindows.TwentyOpensFillTheBoundAndAreAnsweredAfterIt PROPERTIES LABELS "gui;slow")
