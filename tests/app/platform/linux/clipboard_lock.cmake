# Read by ctest: the window tests that put something on the display's clipboard and read it back run one
# at a time, as they share the display when ctest runs tests in parallel.
set_tests_properties(RealCommands.CopiesReachTheDisplaysClipboard
                     RealPaste.PastesAPictureAnotherProgramPutOnTheClipboard RealPaste.PastesWhatItCopiedItself
                     ServicesPage.CopyShapesAsSvgPutsTheOutlineOnTheDisplaysClipboard
                     PROPERTIES RESOURCE_LOCK display_clipboard)
# The tests that press keys on the display's keyboard or change its layout take turns as well.
set_tests_properties(LayeredPage.RenameLayerFromTheMenuBarTakesWhatIsTyped KeyboardApp.LayoutSwitchReachesThePage
                     PROPERTIES RESOURCE_LOCK display_keyboard)
