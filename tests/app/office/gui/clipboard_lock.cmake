# Read by ctest: the clipboard snapshot tests own the display's clipboard, so they take turns with the
# window tests that use it.
set_tests_properties(ClipboardSnapshot.AnotherProgramsTypeSurvivesTheRoundTrip
                     ClipboardSnapshot.SeveralTypesOfThisProgramComeBackInOrder
                     ClipboardSnapshot.AnEmptyClipboardRestoresEmpty
                     DrawingFormatLive.ImpressCopiesACroppedPicture
                     RoundTripLive.GrabApplyAndGrabAgain
                     PROPERTIES RESOURCE_LOCK display_clipboard)
