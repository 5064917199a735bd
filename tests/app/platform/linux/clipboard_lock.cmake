# Read by ctest: the window tests that put something on the display's clipboard and read it back run one
# at a time, as they share the display when ctest runs tests in parallel.
set_tests_properties(RealCommands.CopiesReachTheDisplaysClipboard
                     RealPaste.PastesAPictureAnotherProgramPutOnTheClipboard RealPaste.PastesWhatItCopiedItself
                     ServicesPage.CopyShapesAsSvgPutsTheOutlineOnTheDisplaysClipboard
                     PROPERTIES RESOURCE_LOCK display_clipboard)
# Key presses go to the window that has the display's keyboard, which any other window test may take
# (or whose layout it may switch): the test that presses keys runs alone.
set_tests_properties(LayeredPage.RenameLayerFromTheMenuBarTakesWhatIsTyped PROPERTIES RUN_SERIAL TRUE)
