# Read by ctest: the hand-over test owns the display's clipboard, so it takes turns with the other tests
# that use it.
set_tests_properties(HandoverClipboard.ThePromptIsOnTheDisplaysClipboard PROPERTIES RESOURCE_LOCK display_clipboard)
