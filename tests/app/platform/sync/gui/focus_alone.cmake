# Read by ctest: the focus test moves the display's keyboard focus between windows, which any other
# window test opening a window at the same moment would take, so it runs alone.
set_tests_properties(GtkAppActivity.CountsBecomingActiveNotMovingBetweenOwnWindows PROPERTIES RUN_SERIAL TRUE)
